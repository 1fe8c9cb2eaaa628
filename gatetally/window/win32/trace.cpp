// The Win32 window's trace for the tests (builds with tests only): every
// event appends one block to the file GATETALLY_WINDOW_TRACE names, written
// at once, so that a test reading the file sees whole blocks.
#include "trace.h"

#include <windows.h>

#include <commctrl.h>

#include "form1.h"
#include "resources.h"
#include "text.h"

namespace gatetally::window::win32 {

namespace {

// Turns the live window into one block of text for each event. trace_event looks up the path anew
// each time and does nothing without a path or a window; otherwise it joins the event, the form's
// line, a line for each entry of kControls in table order, the focus and the memos' lines, and
// append writes them in one call. TracedPresenter wraps another presenter, so that a box is
// recorded both before it opens and after it closes. No file stays open between events.
struct Control {
    int id;
    const char *name;
    bool text;  // its caption is traced (the memos' text is traced as lines)
};
constexpr Control kControls[] = {
    {GATETALLY_PANEL1, "Panel1", true},   {GATETALLY_IMAGE1, "Image1", false},
    {GATETALLY_MEMO3, "Memo3", false},    {GATETALLY_PROGRESSBAR1, "ProgressBar1", false},
    {GATETALLY_BITBTN1, "BitBtn1", true}, {GATETALLY_MEMO2, "Memo2", false},
};

// A length of 0 means unset or empty; a value too long for the buffer returns the size it needs,
// at least MAX_PATH * 2, and leaves nothing usable in it. Both give an empty path, which turns
// tracing off.
std::wstring trace_file() {
    wchar_t path[MAX_PATH * 2];
    const DWORD length = GetEnvironmentVariableW(L"GATETALLY_WINDOW_TRACE", path, MAX_PATH * 2);
    return length > 0 && length < MAX_PATH * 2 ? std::wstring(path, length) : std::wstring();
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out + "\"";
}

std::string place(HWND form, HWND window) {
    RECT area{};
    GetWindowRect(window, &area);
    // Converts both corners from screen to form client coordinates. With the client area starting
    // at 300,200, a control spanning 308,210 to 408,250 is written as " at 8,10 100x40".
    MapWindowPoints(HWND_DESKTOP, form, reinterpret_cast<POINT *>(&area), 2);
    return " at " + std::to_string(area.left) + "," + std::to_string(area.top) + " " +
           std::to_string(area.right - area.left) + "x" + std::to_string(area.bottom - area.top);
}

std::string font_of(HWND window) {
    LOGFONTW font{};
    auto handle = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    if (!handle || !GetObjectW(handle, sizeof font, &font))
        return ", no font";
    // A negative lfHeight asks for a character height, a positive one for a cell height; only the
    // size is written, so -16 gives 16 px.
    return ", font " + std::to_string(font.lfHeight < 0 ? -font.lfHeight : font.lfHeight) + " px" +
           (font.lfWeight >= FW_BOLD ? " bold" : "");
}

std::string describe(HWND form, const Control &control) {
    HWND window = GetDlgItem(form, control.id);
    std::string line = control.name;
    if (control.text)
        line += " " + quoted(narrow(window_text(window)));
    line += IsWindowVisible(window) ? place(form, window) : " hidden";
    if (!IsWindowEnabled(window))
        line += ", disabled";
    if (control.id == GATETALLY_PANEL1)
        line += font_of(window);
    if (control.id == GATETALLY_PROGRESSBAR1)
        line += ", " + std::to_string(SendMessageW(window, PBM_GETPOS, 0, 0)) + " of " +
                std::to_string(SendMessageW(window, PBM_GETRANGE, FALSE, 0));
    return line + "\n";
}

std::string describe_form(HWND form) {
    RECT client{}, frame{}, work{};
    GetClientRect(form, &client);
    GetWindowRect(form, &frame);
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The sum of two edges is twice the centre, which avoids halving odd widths. A frame from 560
    // to 1361 in a work area from 0 to 1920 gives dx = 1, still centred; the limit of 2 is one
    // pixel.
    const long dx = (frame.left + frame.right) - (work.left + work.right);
    const long dy = (frame.top + frame.bottom) - (work.top + work.bottom);
    const bool centred = dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2;  // within a pixel
    return "Form1 " + quoted(narrow(window_text(form))) + " client " +
           std::to_string(client.right) + "x" + std::to_string(client.bottom) +
           (centred ? ", centred" : ", not centred") + "\n";
}

std::string focus_of(HWND form) {
    HWND focus = GetFocus();
    // Without the check for a null focus, a control that does not exist would match when nothing
    // has the focus, since GetDlgItem returns null too.
    for (const Control &control : kControls)
        if (focus && focus == GetDlgItem(form, control.id))
            return std::string("focus ") + control.name + "\n";
    return focus == form ? "focus Form1\n" : "focus elsewhere\n";
}

// Blank lines are kept: "a\r\n\r\nb" in Memo2 gives "Memo2 | a", "Memo2 |" and "Memo2 | b". An
// empty memo gives no line at all.
std::string memo_lines(HWND form, int id, const char *name) {
    const std::string text = narrow(window_text(GetDlgItem(form, id)));
    if (text.empty())
        return {};
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", from);
        // On the last line end is npos, and substr cuts the oversized count down to what is left.
        const std::string line = text.substr(from, end - from);
        out += std::string(name) + " |" + (line.empty() ? "" : " " + line) + "\n";
        if (end == std::string::npos)
            return out;
        from = end + 2;
    }
}

void append(const std::wstring &path, const std::string &block) {
    // With append access alone each write lands at the end of the file, and the sharing flags let
    // a test read it meanwhile. If it can't be opened, the block is dropped and the window carries
    // on.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    CloseHandle(file);
}

// Holds both objects by reference, so the inner presenter and the form must outlive it.
class TracedPresenter : public MessagePresenter {
  public:
    TracedPresenter(MessagePresenter &inner, const Form1 &form) : inner_(inner), form_(form) {}
    void information(const std::string &title, const std::string &text) override {
        trace_event(form_, "box information " + quoted(title) + " " + quoted(text));
        inner_.information(title, text);
        trace_event(form_, "box closed");
    }
    void error(const std::string &title, const std::string &text) override {
        trace_event(form_, "box error " + quoted(title) + " " + quoted(text));
        inner_.error(title, text);
        trace_event(form_, "box closed");
    }
    bool question(const std::string &title, const std::string &text) override {
        trace_event(form_, "box question " + quoted(title) + " " + quoted(text));
        const bool yes = inner_.question(title, text);
        trace_event(form_, yes ? "answered yes" : "answered no");
        return yes;
    }

  private:
    MessagePresenter &inner_;
    const Form1 &form_;
};

}  // namespace

void trace_event(const Form1 &form, const std::string &event) {
    const std::wstring path = trace_file();
    HWND window = form.handle();
    if (path.empty() || !window)
        return;
    std::string block = "-- " + event + "\n" + describe_form(window);
    for (const Control &control : kControls)
        block += describe(window, control);
    block += focus_of(window) + memo_lines(window, GATETALLY_MEMO2, "Memo2") +
             memo_lines(window, GATETALLY_MEMO3, "Memo3");
    append(path, block);
}

// Null tells the caller to keep using its own presenter.
std::unique_ptr<MessagePresenter> traced(MessagePresenter &presenter, const Form1 &form) {
    if (trace_file().empty())
        return nullptr;
    return std::make_unique<TracedPresenter>(presenter, form);
}

}  // namespace gatetally::window::win32
