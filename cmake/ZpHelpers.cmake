# Common settings of one layer's object library: sources are found by glob so that adding a file
# needs no edit here; includes start at the source root.
function(zp_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE ZP_BUILDING_LIBRARY)
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# zp_add_test(FILE tests/runtime/queue_test.cpp LABEL runtime [LIBS ...] [TSAN] [INTERNAL] [LOCK NAME])
# Builds one test file into its own executable and registers its cases with CTest, labelled with
# their layer, and those marked TSAN also with "tsan". Under a ThreadSanitizer build only the
# tests marked TSAN are built. An INTERNAL test links the library's code statically (zp_internal)
# instead of libzephane.so, so that it can reach what the library does not export. Tests given the
# same LOCK never run at the same time.
function(zp_add_test)
  cmake_parse_arguments(ARG "TSAN;INTERNAL" "FILE;LABEL;LOCK" "LIBS" ${ARGN})
  if(ZP_SANITIZE MATCHES "thread" AND NOT ARG_TSAN)
    return()
  endif()
  get_filename_component(base ${ARG_FILE} NAME_WE)
  set(target ${ARG_LABEL}_${base})
  add_executable(${target} ${ARG_FILE} ${ZP_PROGRAM_RC})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(${target} PRIVATE
    ZP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZP_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_FILE MATCHES "\\.c$")
    # A test written in C sees only the public header and the library, as any C caller would;
    # its exit code is its verdict.
    target_link_libraries(${target} PRIVATE zephane Threads::Threads ${ARG_LIBS})
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${ARG_LABEL})
    if(ARG_TSAN)
      set_property(TEST ${target} APPEND PROPERTY LABELS tsan)
    endif()
  else()
    set(library zephane)
    if(ARG_INTERNAL)
      set(library zp_internal)
    endif()
    target_link_libraries(${target} PRIVATE zp_testsupport ${library} GTest::gtest_main
      GTest::gmock Threads::Threads ${ARG_LIBS})
    set(lock "")
    if(ARG_LOCK)
      set(lock RESOURCE_LOCK ${ARG_LOCK})
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${ARG_LABEL} ${lock})
    if(ARG_TSAN)
      # The cases are known only when CTest runs the discovery, and PROPERTIES cannot carry a
      # second label through it: a file that CTest includes after the discovered list labels
      # them again (CTest knows set_tests_properties, not set_property).
      set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tsan_label.cmake)
      file(WRITE ${label_file} "if(${target}_TESTS)\n"
        "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABEL};tsan\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
    endif()
  endif()
endfunction()
