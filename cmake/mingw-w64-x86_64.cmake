# Cross build for 64-bit Windows with MinGW-w64 (POSIX threading variant).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCORVANE_LIBRARY_ONLY=ON
# Programs built here run on Linux through Wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(corvane_mingw_prefix x86_64-w64-mingw32)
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

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CORVANE_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(CORVANE_WINE NAMES wine64 wine)
  if(CORVANE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE})
  endif()
endif()
