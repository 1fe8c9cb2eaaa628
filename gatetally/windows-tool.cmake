# The settlement tool for 64-bit Windows (GATETALLY_WINDOWS_TOOL, a MinGW-w64
# cross build), its command line and its Win32 window: libpq and libpqxx from
# GATETALLY_WINDOWS_DEPS, the folder scripts/windows-deps builds (include/,
# lib/, bin/ with the DLLs).
if(NOT WIN32)
  message(FATAL_ERROR "GATETALLY_WINDOWS_TOOL is the Windows build: configure with "
    "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()
set(GATETALLY_WINDOWS_DEPS "" CACHE PATH
  "The database client for Windows (the folder scripts/windows-deps prints)")
if(NOT EXISTS "${GATETALLY_WINDOWS_DEPS}/lib/libpqxx.a" OR
   NOT EXISTS "${GATETALLY_WINDOWS_DEPS}/bin/libpq.dll")
  message(FATAL_ERROR "GATETALLY_WINDOWS_DEPS='${GATETALLY_WINDOWS_DEPS}' holds no libpq.dll "
    "and libpqxx.a: set it to the folder scripts/windows-deps prints")
endif()

add_library(gatetally_libpq SHARED IMPORTED)
set_target_properties(gatetally_libpq PROPERTIES
  IMPORTED_LOCATION "${GATETALLY_WINDOWS_DEPS}/bin/libpq.dll"
  IMPORTED_IMPLIB "${GATETALLY_WINDOWS_DEPS}/lib/libpq.dll.a"
  INTERFACE_INCLUDE_DIRECTORIES "${GATETALLY_WINDOWS_DEPS}/include")
add_library(gatetally_libpqxx STATIC IMPORTED)
set_target_properties(gatetally_libpqxx PROPERTIES
  IMPORTED_LOCATION "${GATETALLY_WINDOWS_DEPS}/lib/libpqxx.a"
  INTERFACE_INCLUDE_DIRECTORIES "${GATETALLY_WINDOWS_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "gatetally_libpq;ws2_32;wsock32")
set(gatetally_database gatetally_libpqxx gatetally_libpq)

# CLI11 is headers alone, the same for every system: the host's copy, seen
# through a folder of its own so that no other host header is reachable.
find_path(GATETALLY_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT GATETALLY_CLI11_INCLUDE)
  message(FATAL_ERROR "no CLI/CLI.hpp (libcli11-dev)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cli11)
file(CREATE_LINK ${GATETALLY_CLI11_INCLUDE}/CLI ${CMAKE_BINARY_DIR}/cli11/CLI SYMBOLIC)
add_library(gatetally_cli11 INTERFACE)
target_include_directories(gatetally_cli11 SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/cli11)
set(gatetally_cli11 gatetally_cli11)

# The program with the C++ runtime, libgcc and the thread library linked in;
# beside it the DLLs it ships with, so that it runs from its folder.
file(GLOB gatetally_windows_dlls "${GATETALLY_WINDOWS_DEPS}/bin/*.dll")
function(gatetally_windows_bundle target)
  target_link_options(${target} PRIVATE -static)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${gatetally_windows_dlls}
      $<TARGET_FILE_DIR:${target}>
    COMMENT "The DLLs gatetally.exe ships with")
  install(FILES ${gatetally_windows_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endfunction()

# The Win32 window's resources (window/win32/win32.cmake) are compiled with
# RC, enabled here: in the folder of the program that links them.
enable_language(RC)
