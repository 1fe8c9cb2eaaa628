# The Win32 window (user32, gdi32, comctl32): its pictures are resources of
# the program (gatetally.rc). Builds with tests trace what the window shows
# (GATETALLY_WINDOW_TRACE).
set(gatetally_win32 ${CMAKE_CURRENT_LIST_DIR})
target_sources(gatetally_window PRIVATE ${gatetally_win32}/form1.cpp
  ${gatetally_win32}/picture.cpp ${gatetally_win32}/message_boxes.cpp
  ${gatetally_win32}/window.cpp ${gatetally_win32}/gatetally.rc)
target_include_directories(gatetally_window PRIVATE ${gatetally_win32})
target_link_libraries(gatetally_window PUBLIC user32 gdi32 comctl32)
target_compile_definitions(gatetally_window PRIVATE UNICODE _UNICODE NOMINMAX)
set_source_files_properties(${gatetally_win32}/gatetally.rc PROPERTIES
  OBJECT_DEPENDS "${gatetally_win32}/settle.bmp;${gatetally_win32}/glyph.bmp;${gatetally_win32}/resources.h")
if(CORVANE_TESTS)
  target_sources(gatetally_window PRIVATE ${gatetally_win32}/trace.cpp)
  target_compile_definitions(gatetally_window PRIVATE GATETALLY_WINDOW_TRACE)
endif()
