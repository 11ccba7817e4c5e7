# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The -posix
# variant is the one with std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")
# The cross-built dependencies live in a prefix of their own (see
# scripts/windows-deps.sh), kept in the cache for every later configure run.
if(DEFINED ENV{OSKADI_WINDOWS_PREFIX})
  set(OSKADI_WINDOWS_PREFIX "$ENV{OSKADI_WINDOWS_PREFIX}" CACHE PATH "The cross-built dependencies")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${OSKADI_WINDOWS_PREFIX})
# pkg-config must see the Windows libraries only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${OSKADI_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Run cross-built tests through wine when asked.
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "")
# Self-contained programs: the static zlib, not Debian's zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
