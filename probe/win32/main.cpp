// corvane_probe.exe: tries out corvane.dll by hand on Windows. It binds the
// library's four exports when it starts and does not open its window
// without them; one press of Button1 writes one BNI, Mandiri, BRI and BCA
// settlement file below the current directory.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <commctrl.h>

#include <string>

#include "exports.h"
#include "form1.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    probe::Exports exports;
    std::string error;
    if (!probe::win32::bind_exports(exports, error)) {
        MessageBoxA(nullptr, error.c_str(), probe::win32::kMessageTitle, MB_OK | MB_ICONERROR);
        return 1;
    }
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    HWND form = probe::win32::create_form1(instance, exports, show);
    if (form == nullptr) {
        MessageBoxA(nullptr, "corvane_probe cannot open its window", probe::win32::kMessageTitle,
                    MB_OK | MB_ICONERROR);
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(form, &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return static_cast<int>(message.wParam);
}
