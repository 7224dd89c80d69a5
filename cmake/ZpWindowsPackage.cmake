# The Windows build ships as one folder: the programs, zephane.dll and the launcher's Resources/
# side by side, as they lie in the build's bin/. `cmake --build <dir> --target windows-zip` packs
# that folder into ZephaneLauncher-<version>-windows.zip in the build folder.
set(zp_zip ${CMAKE_BINARY_DIR}/ZephaneLauncher-${PROJECT_VERSION}-windows.zip)
set(zp_shipped zephane zpmake zpupdate)
if(TARGET ZephaneLauncher)
  list(APPEND zp_shipped ZephaneLauncher)
endif()
set(zp_files)
foreach(target ${zp_shipped})
  list(APPEND zp_files $<TARGET_FILE_NAME:${target}>)
endforeach()
if(TARGET ZephaneLauncher)
  list(APPEND zp_files Resources)
endif()
add_custom_command(OUTPUT ${zp_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${zp_zip}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${zp_zip} --format=zip ${zp_files}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  DEPENDS ${zp_shipped}
  COMMENT "Packing the Windows programs into ${zp_zip}")
add_custom_target(windows-zip DEPENDS ${zp_zip})
