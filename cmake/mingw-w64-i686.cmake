# Cross build for 32-bit Windows with MinGW-w64 (POSIX threading variant), for
# the 32-bit programs that load corvane.dll.
#   cmake -S . -B build-windows32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
#         -DCORVANE_LIBRARY_ONLY=ON
# Programs built here run on Linux through 32-bit Wine (CMAKE_CROSSCOMPILING_EMULATOR):
# its loader is /usr/lib/wine/wine (package wine32:i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(corvane_mingw_prefix i686-w64-mingw32)
set(corvane_wine_names wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
