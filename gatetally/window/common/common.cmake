# What both windows share, free of any widget library: the window's entry
# point (window.h), the message presenter (the box texts and which box follows
# a run) and the steps around a run (window_run).
target_sources(gatetally_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/message_presenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_run.cpp)
target_include_directories(gatetally_window PUBLIC ${CMAKE_CURRENT_LIST_DIR})
