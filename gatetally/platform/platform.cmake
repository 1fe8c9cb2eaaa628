# The tool's platform layer (what the report files need of the operating
# system, below the core: it includes nothing of it) and its tests
# (../tests/platform*_test.cpp): no database, no Qt, so that it also builds on
# its own for Windows with MinGW (GATETALLY_PLATFORM_ONLY,
# scripts/test.d/57-windows-core). Included, not a subdirectory, so that its
# targets are built where the includer's are.
if(WIN32)
  set(GATETALLY_PLATFORM ${CMAKE_CURRENT_LIST_DIR}/platform_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_windows_folder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_windows_console.cpp)
else()
  set(GATETALLY_PLATFORM ${CMAKE_CURRENT_LIST_DIR}/platform_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_posix_console.cpp)
endif()
add_library(gatetally_platform STATIC ${GATETALLY_PLATFORM})
target_include_directories(gatetally_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(CORVANE_TESTS)
  add_executable(gatetally_platform_test ${CMAKE_CURRENT_LIST_DIR}/../tests/platform_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../tests/platform_edges_test.cpp)
  target_link_libraries(gatetally_platform_test PRIVATE gatetally_platform GTest::gtest
    GTest::gtest_main)
  if(MINGW)
    target_link_options(gatetally_platform_test PRIVATE -static)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Listed when ctest runs (through the emulator), not while building.
    set(gatetally_platform_discovery PRE_TEST)
  else()
    set(gatetally_platform_discovery POST_BUILD)
  endif()
  gtest_discover_tests(gatetally_platform_test DISCOVERY_TIMEOUT 300
    DISCOVERY_MODE ${gatetally_platform_discovery} PROPERTIES LABELS gatetally)
endif()
