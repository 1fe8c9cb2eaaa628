// The Win32 window's modal messages (the closing message, the error box and
// the question on closing during a run) on the screen.
#include "message_boxes.h"

#include "text.h"

namespace gatetally::window::win32 {

void MessageBoxPresenter::information(const std::string &title, const std::string &text) {
    show(title, text, MB_OK | MB_ICONINFORMATION);
}

void MessageBoxPresenter::error(const std::string &title, const std::string &text) {
    show(title, text, MB_OK | MB_ICONERROR);
}

bool MessageBoxPresenter::question(const std::string &title, const std::string &text) {
    return show(title, text, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1) == IDYES;
}

int MessageBoxPresenter::show(const std::string &title, const std::string &text, UINT kind) {
    const HWND owner = owner_ && IsWindow(owner_) ? owner_ : nullptr;
    return MessageBoxW(owner, widen(text).c_str(), widen(title).c_str(), kind);
}

}  // namespace gatetally::window::win32
