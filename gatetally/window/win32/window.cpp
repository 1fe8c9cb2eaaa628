// The Win32 window's program start: the common controls, Form1 with the
// system's message boxes, and the message loop with the keyboard navigation
// of a dialog (Tab between the picture and the log).
#include "window.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>

#include "form1.h"
#include "message_boxes.h"
#include "trace.h"

namespace gatetally::window {

namespace {

// Started from the desktop the program has a console of its own, which only
// stands beside the window: it goes. A console shared with the shell that
// started the program stays.
void leave_own_console() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1)
        FreeConsole();
}

}  // namespace

void configure_application() {}

std::optional<std::string> missing_display() {
    return std::nullopt;  // whether a window can open shows when it is made
}

int run_window(int &, char **, const RunPaths &paths) {
    SetProcessDPIAware();
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);

    // Nothing is read and no connection is made before the first run.
    Settlement settlement;
    win32::MessageBoxPresenter boxes;
    win32::Form1 form(settlement, boxes);
    const auto traced_boxes = win32::traced(boxes, form);
    if (traced_boxes)
        form.set_presenter(*traced_boxes);
    form.set_run_paths(paths);
    if (!form.create(SW_SHOWNORMAL)) {
        std::fputs(
            "gatetally: the window can't open here (no desktop to show it on)\n"
            "gatetally: to settle without the window run: gatetally --run "
            "(gatetally --help says more)\n",
            stderr);
        return 1;
    }
    boxes.set_owner(form.handle());
    leave_own_console();

    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (form.handle() && IsDialogMessageW(form.handle(), &message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace gatetally::window
