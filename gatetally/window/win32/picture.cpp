// Image1: paints its bitmap stretched to the control, with the focus frame,
// and turns a click or a key into a start for its parent.
#include "picture.h"

namespace gatetally::window::win32 {

namespace {

// Paint messages draw the bitmap handle that set_picture leaves in the window's user data, while
// Enter, Space and a completed click all end in notify_parent. That sends the parent the
// WM_COMMAND a button would send and returns only when the parent has handled it. The class has to
// be registered before a picture is created, and set_picture called after that.
void notify_parent(HWND picture) {
    const int id = GetDlgCtrlID(picture);
    SendMessageW(GetParent(picture), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(picture));
}

void paint(HWND picture) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(picture, &paint);
    RECT area{};
    GetClientRect(picture, &area);
    auto bitmap = reinterpret_cast<HBITMAP>(GetWindowLongPtrW(picture, GWLP_USERDATA));
    BITMAP size{};
    if (bitmap && GetObjectW(bitmap, sizeof size, &size)) {
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(source, bitmap);
        SetStretchBltMode(dc, HALFTONE);
        // HALFTONE needs the brush origin set again after the mode is chosen, or the brush can be
        // misaligned.
        SetBrushOrgEx(dc, 0, 0, nullptr);
        StretchBlt(dc, 0, 0, area.right, area.bottom, source, 0, 0, size.bmWidth, size.bmHeight,
                   SRCCOPY);
        // The bitmap has to leave the memory DC before that DC is deleted.
        SelectObject(source, previous);
        DeleteDC(source);
    } else {
        FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    if (GetFocus() == picture) {
        InflateRect(&area, -2, -2);
        DrawFocusRect(dc, &area);
    }
    EndPaint(picture, &paint);
}

bool is_start_key(WPARAM key, LPARAM flags) {
    // Bit 30 is set when the key was already down, so holding Enter gives one start, not one for
    // every repeat.
    const bool repeated = (flags & (1 << 30)) != 0;
    return (key == VK_RETURN || key == VK_SPACE) && !repeated;
}

LRESULT CALLBACK procedure(HWND picture, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_PAINT:
            paint(picture);
            return 0;
        case WM_SETFOCUS:
        case WM_KILLFOCUS:
        case WM_ENABLE:
            InvalidateRect(picture, nullptr, FALSE);
            break;
        case WM_GETDLGCODE: {
            // Return reaches the picture instead of the window's default
            // button; Tab and the rest stay with the window's navigation.
            const auto *key = reinterpret_cast<const MSG *>(lparam);
            // The pointer is null when the navigation asks in general rather than about one
            // message.
            if (key && key->message == WM_KEYDOWN && key->wParam == VK_RETURN)
                return DLGC_WANTMESSAGE;
            return 0;
        }
        case WM_KEYDOWN:
            if (is_start_key(wparam, lparam)) {
                notify_parent(picture);
                return 0;
            }
            break;
        case WM_LBUTTONDOWN:
            SetFocus(picture);
            SetCapture(picture);
            return 0;
        case WM_LBUTTONUP: {
            // Without the capture the press did not begin here or was interrupted, so this release
            // is no click.
            if (GetCapture() != picture)
                return 0;
            ReleaseCapture();
            RECT area{};
            GetClientRect(picture, &area);
            // With the mouse captured, a release left of or above the picture has negative
            // coordinates: a low word of 0xFFFB must be read as -5, not 65531.
            const POINT at{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
            if (PtInRect(&area, at))
                notify_parent(picture);
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(picture, message, wparam, lparam);
}

}  // namespace

bool register_picture_class(HINSTANCE instance) {
    WNDCLASSEXW kind{};
    kind.cbSize = sizeof kind;
    kind.lpfnWndProc = procedure;
    kind.hInstance = instance;
    kind.hCursor = LoadCursorW(nullptr, IDC_HAND);
    kind.lpszClassName = kPictureClass;
    // A class left from an earlier registration counts as success.
    return RegisterClassExW(&kind) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void set_picture(HWND picture, HBITMAP bitmap) {
    SetWindowLongPtrW(picture, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(bitmap));
    InvalidateRect(picture, nullptr, FALSE);
}

}  // namespace gatetally::window::win32
