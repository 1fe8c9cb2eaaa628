// The tests' driver of corvane_probe.exe: a second Windows program that finds
// the probe's window, reads its layout, presses Button1 and answers each
// modal message the probe shows, writing all it saw into one file:
//   probe_driver press OUT BOXES HOW...
//                              the form's and the button's places, then one
//                              press per HOW (click: the button clicked;
//                              enter, space: that key sent to the form's
//                              focused control; outside: pressed by another
//                              program once the line "press N (outside)" is
//                              in OUT) and the BOXES boxes each press gives
//   probe_driver box OUT       the one box of a probe that did not start (no
//                              form may appear before its process ends)
// Each box is written as "box TITLE" and its text, both raw, on lines that
// end with LF (the text keeps its own CR LF). A press is over when its last
// box is answered and the form's thread is back in its own message loop;
// a box more than BOXES is written too, and fails the press. Nothing is
// decided on a pause: the driver waits for what it expects, and only a
// bound of minutes (a hang) ends a wait. Exits 0 when it saw what it waited
// for, 1 when the window or a box never came or a box too many did.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kBoundMs = 300000;  // ends a wait that hangs
constexpr int kButton1Id = 101;

std::string text_of(HWND window) {
    char buffer[1024] = {};
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer),
                             SMTO_ABORTIFHUNG, 5000, &length))
        return "";
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string class_of(HWND window) {
    char name[256] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

struct BoxSearch {
    HWND owner;  // the box's owner; null: any owner
    HWND found;
};

BOOL CALLBACK find_box(HWND window, LPARAM param) {
    auto *search = reinterpret_cast<BoxSearch *>(param);
    if (IsWindowVisible(window) && class_of(window) == "#32770" &&
        (search->owner == nullptr || GetWindow(window, GW_OWNER) == search->owner)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND box_now(HWND owner) {
    BoxSearch search = {owner, nullptr};
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND wait_for_box(HWND owner) {
    for (DWORD start = GetTickCount(); GetTickCount() - start < kBoundMs; Sleep(50))
        if (HWND box = box_now(owner))
            return box;
    return nullptr;
}

// Whether the form's thread has come back to its own message loop, with no
// box of its up or on its way. A message sent to the form is answered only
// where that thread takes its messages: in its message loop, or in the loop
// of a modal box, which disables the form before it takes any. Twice, so
// that the first answer can't come from the last box's closing.
bool back_in_message_loop(HWND form) {
    for (int round = 0; round < 2; ++round) {
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutA(form, WM_NULL, 0, 0, SMTO_NORMAL, kBoundMs, &result))
            return false;
    }
    return IsWindowEnabled(form) && box_now(form) == nullptr;
}

BOOL CALLBACK find_text(HWND child, LPARAM param) {
    auto *text = reinterpret_cast<std::string *>(param);
    if (class_of(child) == "Static" && !(GetWindowLongW(child, GWL_STYLE) & SS_ICON)) {
        *text = text_of(child);
        return text->empty();
    }
    return TRUE;
}

// Writes the box's title and text, presses its OK button and waits until it
// is gone.
bool answer_box(HWND box, FILE *out) {
    std::string text;
    EnumChildWindows(box, find_text, reinterpret_cast<LPARAM>(&text));
    std::fprintf(out, "box %s\n%s\n", text_of(box).c_str(), text.c_str());
    std::fflush(out);
    PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    for (DWORD start = GetTickCount(); IsWindow(box) && GetTickCount() - start < kBoundMs;)
        Sleep(50);
    if (IsWindow(box))
        std::fprintf(out, "the box did not close within %lu s\n", kBoundMs / 1000);
    return !IsWindow(box);
}

// The form once it is shown and its thread, having painted it, takes its
// messages.
HWND wait_for_form() {
    for (DWORD start = GetTickCount(); GetTickCount() - start < kBoundMs; Sleep(50)) {
        HWND form = FindWindowA("TForm1", "Form1");
        if (form != nullptr && IsWindowVisible(form) && back_in_message_loop(form))
            return form;
    }
    return nullptr;
}

void write_layout(HWND form, HWND button, FILE *out) {
    RECT frame, client, place;
    GetWindowRect(form, &frame);
    GetClientRect(form, &client);
    std::fprintf(out, "form %s at %ld,%ld, client %ld x %ld\n", text_of(form).c_str(), frame.left,
                 frame.top, client.right, client.bottom);
    GetWindowRect(button, &place);
    MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT *>(&place), 2);
    GUITHREADINFO gui = {sizeof gui, 0, 0, 0, 0, 0, 0, 0, {}};
    GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &gui);
    std::fprintf(out, "button %s at %ld,%ld, %ld x %ld%s\n", text_of(button).c_str(), place.left,
                 place.top, place.right - place.left, place.bottom - place.top,
                 gui.hwndFocus == button ? ", focused" : "");
}

// Presses Button1 as `how` says; false for an unknown way.
bool press_once(HWND form, HWND button, const std::string &how) {
    if (how == "click")
        return PostMessageA(button, BM_CLICK, 0, 0) != 0;
    if (how == "outside")
        return true;  // another program presses it (the X server's mouse)
    const WPARAM key = how == "enter" ? VK_RETURN : how == "space" ? VK_SPACE : 0;
    HWND focus = nullptr;
    GUITHREADINFO gui = {sizeof gui, 0, 0, 0, 0, 0, 0, 0, {}};
    if (GetGUIThreadInfo(GetWindowThreadProcessId(form, nullptr), &gui))
        focus = gui.hwndFocus;
    if (key == 0 || focus == nullptr) {
        std::fprintf(stderr, "probe_driver: no way '%s' or no focus\n", how.c_str());
        return false;
    }
    const UINT scan = MapVirtualKeyA(static_cast<UINT>(key), MAPVK_VK_TO_VSC);
    PostMessageA(focus, WM_KEYDOWN, key, 1 | (static_cast<LPARAM>(scan) << 16));
    PostMessageA(focus, WM_KEYUP, key, 1 | (static_cast<LPARAM>(scan) << 16) | (3LL << 30));
    return true;
}

int press(FILE *out, int boxes, char **hows, int count) {
    HWND form = wait_for_form();
    if (form == nullptr) {
        std::fprintf(out, "no window within %lu s\n", kBoundMs / 1000);
        return 1;
    }
    HWND button = GetDlgItem(form, kButton1Id);
    write_layout(form, button, out);
    for (int n = 1; n <= count; ++n) {
        std::fprintf(out, "press %d (%s)\n", n, hows[n - 1]);
        std::fflush(out);
        if (!press_once(form, button, hows[n - 1]))
            return 1;
        for (int k = 1; k <= boxes; ++k) {
            HWND box = wait_for_box(form);
            if (box == nullptr) {
                std::fprintf(out, "box %d of %d never came (%lu s)\n", k, boxes, kBoundMs / 1000);
                return 1;
            }
            if (!answer_box(box, out))
                return 1;
        }
        // Whatever else the press shows comes before its thread is back in
        // the message loop.
        while (!back_in_message_loop(form)) {
            HWND box = wait_for_box(form);
            if (box == nullptr) {
                std::fprintf(out, "the form's thread never came back to its messages\n");
                return 1;
            }
            std::fprintf(out, "a box more than %d:\n", boxes);
            if (!answer_box(box, out))
                return 1;
        }
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
    return 0;
}

// The box of a probe that refuses to start; no form may appear until the
// probe's process has ended.
int refused(FILE *out) {
    HWND box = wait_for_box(nullptr);
    if (box == nullptr) {
        std::fprintf(out, "no box within %lu s\n", kBoundMs / 1000);
        return 1;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(box, &pid);
    HANDLE probe = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (probe == nullptr) {
        std::fprintf(out, "the probe's process can't be watched (%lu)\n", GetLastError());
        return 1;
    }
    bool answered = answer_box(box, out);
    bool form = false;
    DWORD waited = WAIT_TIMEOUT;
    for (DWORD start = GetTickCount();
         waited == WAIT_TIMEOUT && GetTickCount() - start < kBoundMs;) {
        form = form || FindWindowA("TForm1", nullptr) != nullptr;
        waited = WaitForSingleObject(probe, 50);
    }
    CloseHandle(probe);
    if (form)
        std::fprintf(out, "a form appeared\n");
    if (waited != WAIT_OBJECT_0) {
        std::fprintf(out, "the probe did not end within %lu s\n", kBoundMs / 1000);
        answered = false;
    }
    return answered ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc >= 3 ? argv[1] : "";
    const int boxes = mode == "press" && argc >= 4 ? std::atoi(argv[3]) : 0;
    if ((mode != "press" && mode != "box") || (mode == "press" && boxes < 1) ||
        (mode == "box" && argc != 3)) {
        std::fprintf(
            stderr, "usage: probe_driver press OUT BOXES click|enter|space|outside... | box OUT\n");
        return 64;
    }
    FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const int status = mode == "press" ? press(out, boxes, argv + 4, argc - 4) : refused(out);
    return std::fclose(out) == 0 ? status : 1;
}
