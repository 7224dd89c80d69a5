# What `cmake --install` lays out, by the GNU layout of GNUInstallDirs:
#
#   bin/                      zpmake, zpupdate, ZephaneLauncher
#   <libdir>/                 libzephane.so.0 (and its development link libzephane.so)
#   <libdir>/pkgconfig/       zephane.pc
#   <libdir>/cmake/zephane/   the package configuration for find_package(zephane)
#   include/                  zephane.h and zephane/*.h
#   share/zephane/Resources/  the launcher's skin and its launch configuration template
#   share/applications/, share/icons/hicolor/256x256/apps/, share/man/man1/
#
# The launcher finds its Resources/ beside its executable first (the build folder, a portable
# copy) and then in share/zephane/ reached from its own folder (app/resources.h).

install(TARGETS zephane EXPORT zephaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/zephane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zephane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# zephane.pc names absolute folders, as pkg-config's sysroot handling expects, and those follow
# the prefix the installation is run with (`cmake --install --prefix`), not the configured one.
install(CODE "
  set(ZP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZP_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZP_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZP_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/zephane.pc.in\"
    \"${CMAKE_BINARY_DIR}/install/zephane.pc\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/install/zephane.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CMakePackageConfigHelpers)
set(zp_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zephane)
install(EXPORT zephaneTargets NAMESPACE zephane:: DESTINATION ${zp_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zephaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/zephaneConfig.cmake INSTALL_DESTINATION ${zp_cmake_dir})
# Until 1.0 a minor release may change the interface, so only the same minor version matches.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/zephaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/zephaneConfig.cmake
  ${CMAKE_BINARY_DIR}/install/zephaneConfigVersion.cmake DESTINATION ${zp_cmake_dir})

foreach(tool zpmake zpupdate)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

if(TARGET ZephaneLauncher)
  install(TARGETS ZephaneLauncher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/Resources DESTINATION ${ZP_DATA_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/ZephaneLauncher.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/zephane-launcher.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/Resources/sample.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME zephane-launcher.png)
endif()

# The launcher's way from its installed folder to its installed data (app/resources.cpp).
if(TARGET zp_app)
  file(RELATIVE_PATH zp_data_from_bin ${CMAKE_INSTALL_FULL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${ZP_DATA_DIR})
  target_compile_definitions(zp_app PRIVATE ZP_DATA_FROM_BIN="${zp_data_from_bin}/")
endif()

# The guides beside the package's other documentation.
file(GLOB zp_docs ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${zp_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zephane-launcher)
