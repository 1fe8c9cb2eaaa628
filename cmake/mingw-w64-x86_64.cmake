# Cross build for 64-bit Windows with MinGW-w64 (POSIX threading variant).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCORVANE_LIBRARY_ONLY=ON
# Programs built here run on Linux through Wine (CMAKE_CROSSCOMPILING_EMULATOR):
# with --no-install-recommends its 64-bit loader is /usr/lib/wine/wine64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(corvane_mingw_prefix x86_64-w64-mingw32)
set(corvane_wine_names wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
