// How the settlement windows show their modal messages: the closing message,
// the error box and the question when the window is closed during a run.
// Free of any widget library, so that the Qt window and the Win32 window
// share the texts and the choice of what to show; each window gives a
// presenter over its own boxes, and tests answer them without a screen.
#pragma once

#include <string>

namespace gatetally::window {

// Title of the application and of its boxes.
inline constexpr const char *kApplicationTitle = "KAV settlement";

// Asked when the window is closed while a run is going on.
inline constexpr const char *kWaitQuestion =
    "A settlement run is going on; it is never cut off in the middle of a group.\n\n"
    "Wait for the run to end and then close the window?";

class MessagePresenter {
  public:
    virtual ~MessagePresenter() = default;
    // A modal message with an OK button; returns when the operator closed it.
    virtual void information(const std::string &title, const std::string &text) = 0;
    // A modal error box; the program goes on when the operator closed it.
    virtual void error(const std::string &title, const std::string &text) = 0;
    // A modal question with Yes and No; true for Yes. A presenter that asks
    // nobody answers No.
    virtual bool question(const std::string &title, const std::string &text) {
        (void)title;
        (void)text;
        return false;
    }
};

// How a run ended: ok, or the failure's message for the error box.
struct RunOutcome {
    bool ok = true;
    std::string message;
};

// What the window shows once a run has ended: a failure in the error box;
// else the closing message, unless the window closes after the run.
void show_run_end(MessagePresenter &presenter, const RunOutcome &outcome, bool closing);

// Asked when the window is closed during a run: true to wait for the run's
// end and close then, false to keep the window.
bool ask_to_wait_for_run(MessagePresenter &presenter);

}  // namespace gatetally::window
