// What the Win32 window shows, written out for the tests that drive the real
// program under Wine (builds with tests only; GATETALLY_WINDOW_TRACE names
// the file): at every event (shown, a run started or ended, a box opened or
// answered, closed) the place, text and state of every control, the focus,
// the progress bar and the lines of both memos, appended to the file.
#pragma once

#include <memory>
#include <string>

#include "message_presenter.h"

namespace gatetally::window::win32 {

class Form1;

#ifdef GATETALLY_WINDOW_TRACE
void trace_event(const Form1 &form, const std::string &event);
// `presenter` with every box and its answer traced; none when
// GATETALLY_WINDOW_TRACE is not set.
std::unique_ptr<MessagePresenter> traced(MessagePresenter &presenter, const Form1 &form);
#else
inline void trace_event(const Form1 &, const std::string &) {}
inline std::unique_ptr<MessagePresenter> traced(MessagePresenter &, const Form1 &) {
    return nullptr;
}
#endif

}  // namespace gatetally::window::win32
