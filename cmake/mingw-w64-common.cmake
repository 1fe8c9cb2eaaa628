# What both MinGW-w64 toolchain files share (POSIX threading variant). The
# including file sets CMAKE_SYSTEM_PROCESSOR, corvane_mingw_prefix (the
# compilers' prefix and the target's root under /usr) and corvane_wine_names
# (Wine loaders to look for, first the one in /usr/lib/wine).
set(CMAKE_SYSTEM_NAME Windows)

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

# Programs built here run on Linux through Wine.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET corvane_wine_names 0 corvane_wine_first)
  find_program(CORVANE_WINE_${CMAKE_SYSTEM_PROCESSOR} NAMES ${corvane_wine_first}
    PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(CORVANE_WINE_${CMAKE_SYSTEM_PROCESSOR} NAMES ${corvane_wine_names})
  if(CORVANE_WINE_${CMAKE_SYSTEM_PROCESSOR})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_WINE_${CMAKE_SYSTEM_PROCESSOR}})
  endif()
endif()
