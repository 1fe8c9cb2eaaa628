// The Win32 window's presenter: the system's message boxes, modal over the
// window they are given.
#pragma once

#include <windows.h>

#include "message_presenter.h"

namespace gatetally::window::win32 {

class MessageBoxPresenter : public MessagePresenter {
  public:
    // Boxes over `owner` (none: boxes of their own).
    void set_owner(HWND owner) { owner_ = owner; }

    void information(const std::string &title, const std::string &text) override;
    void error(const std::string &title, const std::string &text) override;
    bool question(const std::string &title, const std::string &text) override;

  private:
    int show(const std::string &title, const std::string &text, UINT kind);
    HWND owner_ = nullptr;
};

}  // namespace gatetally::window::win32
