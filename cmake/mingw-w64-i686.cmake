# Cross build for 32-bit Windows with MinGW-w64 (POSIX threading variant), for
# the 32-bit programs that load corvane.dll.
#   cmake -S . -B build-windows32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DCORVANE_LIBRARY_ONLY=ON
# Programs built here run on Linux through 32-bit Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(corvane_mingw_prefix i686-w64-mingw32)
set(CMAKE_C_COMPILER ${corvane_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${corvane_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${corvane_mingw_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${corvane_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib goes into corvane.dll; without this the DLL would import zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "Link zlib statically")

# 32-bit Wine's loader is /usr/lib/wine/wine (package wine32:i386).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CORVANE_WINE32 NAMES wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(CORVANE_WINE32 NAMES wine)
  if(CORVANE_WINE32)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE32})
  endif()
endif()
