# `cpack -G DEB` in a build folder makes one Debian package of everything `cmake --install`
# lays out, installed under /usr. Its dependencies are read from the programs and the library by
# dpkg-shlibdeps, so they follow what was really linked (libcurl, SQLite, zlib, pugixml, wx).
set(CPACK_PACKAGE_NAME zephane-launcher)
set(CPACK_PACKAGE_VENDOR "Zephane Studio")
set(CPACK_PACKAGE_CONTACT "Zephane Studio <launcher@zephane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "game launcher and updater, with its release maker")
set(CPACK_PACKAGE_DESCRIPTION
  "Keeps a game installation up to date from a plain HTTP content server, in a small window\n\
(ZephaneLauncher) or in a terminal (zpupdate). zpmake turns a game folder into a release for\n\
such a server. The library libzephane.so.0 offers the same through a C interface, with its\n\
headers, a pkg-config file and a CMake package configuration.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs entry for libzephane.so.0, so that packages built against it depend on this one;
# CPack also adds the ldconfig calls for a library under /usr/lib.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
