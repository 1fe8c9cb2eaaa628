// The probe's one window on Windows: Form1 with its button Button1, which
// drives the four exports and shows one modal message per call.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "calls.h"

namespace probe::win32 {

// The window class of the form and the control ID of its button, as other
// programs (the tests' driver) find them.
inline constexpr const wchar_t *kFormClass = L"TForm1";
inline constexpr int kButton1Id = 101;
// The title of the probe's message boxes.
inline constexpr const char *kMessageTitle = "corvane_probe";

// Registers the class and creates the form (its frame at 360, 145, its
// client area 320 x 240) with Button1 (56, 72, 177 x 76), shown. Returns
// null when the system refuses.
HWND create_form1(HINSTANCE instance, const Exports &exports, int show);

// BNI, Mandiri, BRI and BCA in this order, a modal message after each call.
void Button1Click(HWND form, const Exports &exports);

}  // namespace probe::win32
