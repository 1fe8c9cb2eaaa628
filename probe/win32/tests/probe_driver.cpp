// The tests' driver of corvane_probe.exe: a second Windows program that finds
// the probe's window, reads its layout, presses Button1 and answers each
// modal message the probe shows, writing all it saw into one file:
//   probe_driver press OUT HOW...     the form's and the button's places,
//                                     then one press per HOW (click: the
//                                     button clicked; enter, space: that key
//                                     sent to the form's focused control;
//                                     outside: pressed by another program)
//                                     and every box each press gave
//   probe_driver box OUT              the one box of a probe that did not
//                                     start (no form may appear)
// Each box is written as "box TITLE" and its text, both raw, on lines that
// end with LF (the text keeps its own CR LF). Exits 0 when it saw what it
// waited for, 1 when the window or a box did not come in time.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kWaitMs = 60000;  // for the window and for a box
constexpr DWORD kQuietMs = 3000;  // after the last box, none may follow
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

HWND wait_for_box(HWND owner, DWORD ms) {
    const DWORD start = GetTickCount();
    do {
        BoxSearch search = {owner, nullptr};
        EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr)
            return search.found;
        Sleep(50);
    } while (GetTickCount() - start < ms);
    return nullptr;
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
    for (int i = 0; i < 200 && IsWindow(box); ++i)
        Sleep(50);
    return !IsWindow(box);
}

HWND wait_for_form() {
    for (DWORD start = GetTickCount(); GetTickCount() - start < kWaitMs; Sleep(50)) {
        HWND form = FindWindowA("TForm1", "Form1");
        if (form != nullptr && IsWindowVisible(form))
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

int press(FILE *out, char **hows, int count) {
    HWND form = wait_for_form();
    if (form == nullptr) {
        std::fprintf(out, "no window\n");
        return 1;
    }
    HWND button = GetDlgItem(form, kButton1Id);
    write_layout(form, button, out);
    for (int n = 1; n <= count; ++n) {
        std::fprintf(out, "press %d (%s)\n", n, hows[n - 1]);
        if (!press_once(form, button, hows[n - 1]))
            return 1;
        for (HWND box = wait_for_box(form, kWaitMs); box != nullptr;
             box = wait_for_box(form, kQuietMs))
            if (!answer_box(box, out))
                return 1;
    }
    PostMessageA(form, WM_CLOSE, 0, 0);
    return 0;
}

int refused(FILE *out) {
    HWND box = wait_for_box(nullptr, kWaitMs);
    if (box == nullptr) {
        std::fprintf(out, "no box\n");
        return 1;
    }
    const bool answered = answer_box(box, out);
    if (FindWindowA("TForm1", nullptr) != nullptr)
        std::fprintf(out, "a form appeared\n");
    return answered ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || (std::strcmp(argv[1], "press") != 0 && std::strcmp(argv[1], "box") != 0)) {
        std::fprintf(stderr,
                     "usage: probe_driver press OUT click|enter|space|outside... | box OUT\n");
        return 64;
    }
    FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    const int status =
        std::strcmp(argv[1], "press") == 0 ? press(out, argv + 3, argc - 3) : refused(out);
    return std::fclose(out) == 0 ? status : 1;
}
