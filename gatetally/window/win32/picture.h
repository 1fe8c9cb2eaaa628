// Image1 of the Win32 window: a picture stretched to the control that starts
// a run with a click of the left button, or with Enter, Return or Space while
// it has the keyboard focus, which a dotted frame inside its edge shows.
#pragma once

#include <windows.h>

namespace gatetally::window::win32 {

// Registers the picture's window class; the picture's bitmap is given with
// set_picture, and a start is reported to the parent as WM_COMMAND with the
// control's identifier and BN_CLICKED.
bool register_picture_class(HINSTANCE instance);
inline constexpr const wchar_t *kPictureClass = L"GatetallyPicture";
void set_picture(HWND picture, HBITMAP bitmap);

}  // namespace gatetally::window::win32
