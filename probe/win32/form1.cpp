// Form1 as a native window: the form, its push button, the click that runs
// the four calls and the modal message after each.
#include "form1.h"

#include <commctrl.h>

#include <exception>
#include <string>

namespace probe::win32 {

namespace {

constexpr RECT kForm = {360, 145, 360 + 320, 145 + 240};  // frame's place, client size
constexpr RECT kButton1 = {56, 72, 56 + 177, 72 + 76};

// The system's message font, as the form's controls use it; made once.
HFONT message_font() {
    static HFONT font = [] {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
            return CreateFontIndirectW(&metrics.lfMessageFont);
        return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    }();
    return font;
}

void create_button1(HWND form) {
    HWND button = CreateWindowExW(
        0, WC_BUTTONW, L"Button1", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON,
        kButton1.left, kButton1.top, kButton1.right - kButton1.left, kButton1.bottom - kButton1.top,
        form, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButton1Id)),
        reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(form, GWLP_HINSTANCE)), nullptr);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(message_font()), TRUE);
    SetFocus(button);
}

LRESULT CALLBACK form1_proc(HWND form, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_NCCREATE: {
            auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
            SetWindowLongPtrW(form, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_CREATE:
            create_button1(form);
            return 0;
        case WM_ACTIVATE:
            // The button, first in the tab order, keeps the focus.
            if (LOWORD(wparam) != WA_INACTIVE)
                SetFocus(GetDlgItem(form, kButton1Id));
            return 0;
        case WM_COMMAND:
            // A click, Space on the button, or Enter while it has the focus
            // (which the message loop's dialog keys turn into IDOK).
            if ((LOWORD(wparam) == kButton1Id && HIWORD(wparam) == BN_CLICKED) ||
                (LOWORD(wparam) == IDOK && GetFocus() == GetDlgItem(form, kButton1Id))) {
                auto *exports =
                    reinterpret_cast<const Exports *>(GetWindowLongPtrW(form, GWLP_USERDATA));
                Button1Click(form, *exports);
                return 0;
            }
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(form, message, wparam, lparam);
}

}  // namespace

HWND create_form1(HINSTANCE instance, const Exports &exports, int show) {
    WNDCLASSEXW form_class{};
    form_class.cbSize = sizeof form_class;
    form_class.lpfnWndProc = form1_proc;
    form_class.hInstance = instance;
    form_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    form_class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    form_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    form_class.lpszClassName = kFormClass;
    if (RegisterClassExW(&form_class) == 0)
        return nullptr;
    const DWORD style = WS_OVERLAPPEDWINDOW;
    RECT frame = {0, 0, kForm.right - kForm.left, kForm.bottom - kForm.top};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    HWND form = CreateWindowExW(0, kFormClass, L"Form1", style, kForm.left, kForm.top,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, const_cast<Exports *>(&exports));
    if (form != nullptr) {
        ShowWindow(form, show);
        UpdateWindow(form);
    }
    return form;
}

void Button1Click(HWND form, const Exports &exports) {
    try {
        for (std::size_t i = 0; i < kBanks.size(); ++i) {
            const int32_t result = make_call(exports, i);
            MessageBoxA(form, outcome(kBanks[i], result).c_str(), kMessageTitle, MB_OK);
        }
    } catch (const std::exception &e) {
        // The block's list is released; the remaining calls are not made.
        MessageBoxA(form, e.what(), kMessageTitle, MB_OK | MB_ICONERROR);
    }
}

}  // namespace probe::win32
