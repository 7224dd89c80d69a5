# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so that
# std::thread and std::mutex exist) and running what was built under Wine.
#
# ZP_WINDOWS_DEPS names the prefix that scripts/windows-deps.sh fills with the libraries built
# for Windows; the default is the "current" folder of its cache.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(zp_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${zp_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zp_host}-g++-posix)
set(CMAKE_RC_COMPILER ${zp_host}-windres)

if(NOT ZP_WINDOWS_DEPS)
  if(DEFINED ENV{ZP_WINDOWS_DEPS})
    set(ZP_WINDOWS_DEPS $ENV{ZP_WINDOWS_DEPS}/current)
  else()
    set(ZP_WINDOWS_DEPS $ENV{HOME}/.cache/zephane-windows/current)
  endif()
endif()
set(ZP_WINDOWS_DEPS ${ZP_WINDOWS_DEPS} CACHE PATH "Prefix of the libraries built for Windows")
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZP_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${ZP_WINDOWS_DEPS} /usr/${zp_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the programs and zephane.dll carry what they need.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} ${ZP_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The GCC runtime, the C++ library and winpthreads linked in, so that no MinGW DLL has to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Debian's MinGW zlib ships an import library beside the static one; take the static one.
set(ZLIB_LIBRARY /usr/${zp_host}/lib/libz.a CACHE FILEPATH "zlib, linked statically")
