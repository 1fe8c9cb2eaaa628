# The Qt Widgets window, with its pictures, the tool that paints them, the
# screenshot tool and its tests.
# Global, so that the program linking this library sees Qt's targets too.
find_package(Qt6 REQUIRED COMPONENTS Widgets GLOBAL)

set(gatetally_qt ${CMAKE_CURRENT_LIST_DIR})
target_sources(gatetally_window PRIVATE ${gatetally_qt}/form1.cpp
  ${gatetally_qt}/message_boxes.cpp ${gatetally_qt}/window.cpp)
target_include_directories(gatetally_window PUBLIC ${gatetally_qt})
target_link_libraries(gatetally_window PUBLIC Qt6::Widgets)
set_target_properties(gatetally_window PROPERTIES AUTOMOC ON)
qt_add_resources(gatetally_window window_pictures
  PREFIX /gatetally BASE ${gatetally_qt}/resources
  FILES ${gatetally_qt}/resources/settle.png ${gatetally_qt}/resources/glyph.png)

# Paints resources/*.png and win32/*.bmp again (run by hand, see its source).
add_executable(gatetally_paint_pictures ${gatetally_qt}/art/paint_pictures.cpp)
target_link_libraries(gatetally_paint_pictures PRIVATE Qt6::Widgets)

# Runs a settlement from the window and renders it (scripts/screenshots).
add_executable(gatetally_window_screenshot ${gatetally_qt}/tools/window_screenshot.cpp)
target_link_libraries(gatetally_window_screenshot PRIVATE gatetally_window)

if(CORVANE_TESTS)
  add_subdirectory(${gatetally_qt}/tests)
endif()
