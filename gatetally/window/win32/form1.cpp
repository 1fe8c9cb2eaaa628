// The Win32 settlement window, Form1: its controls and their look, the run
// on a worker thread with its reports taken on the window's thread, and the
// messages around a run.
#include "form1.h"

#include <windows.h>

#include <commctrl.h>

#include <exception>
#include <utility>

#include "picture.h"
#include "resources.h"
#include "text.h"
#include "trace.h"
#include "window_run.h"

namespace gatetally::window::win32 {

namespace {

constexpr const wchar_t *kFormClass = L"GatetallyForm1";
constexpr DWORD kFormStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kWhite = RGB(255, 255, 255);

// The control starts with no position or size; place_controls supplies them. For a child window
// the menu argument carries the control id, which control() and WM_COMMAND rely on.
HWND make(const wchar_t *kind, const wchar_t *text, DWORD style, DWORD extended, HWND parent,
          int id) {
    return CreateWindowExW(extended, kind, text, WS_CHILD | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
}

void set_font(HWND control, HFONT font) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

// An edit control breaks lines only at a CR LF pair, so "a" and "b" become "a\r\nb", with no break
// at the end. An empty list gives an empty text.
std::wstring joined_lines(const std::vector<std::string> &lines) {
    std::wstring text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? L"" : L"\r\n") + widen(lines[i], CP_ACP);
    return text;
}

}  // namespace

// Swaps the whole queue out under the lock, so the reports are handled without holding up the
// worker. The queue left empty makes the next push post a message again.
std::vector<RunReports::Report> RunReports::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(waiting_, {});
}

// Called on the worker's side. Only the push that finds the queue empty posts a message: three
// reports pushed before a take() cause one kReportsWaiting, and that one take() returns all three
// in order. The window handle must have been set before the worker starts.
void RunReports::push(Report report) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = waiting_.empty();
        waiting_.push_back(std::move(report));
    }
    if (first)
        PostMessageW(window_, kReportsWaiting, 0, 0);
}

Form1::Form1(Settlement &settlement, MessagePresenter &presenter)
    : settlement_(settlement), presenter_(&presenter) {}

// The order matters. The worker uses this object's reports_ and settlement_, so it is joined
// first. DestroyWindow then sends WM_DESTROY back into handle(), which needs the object still
// alive. The fonts, brush and bitmaps go last, when no control uses them any more. After an
// ordinary close window_ is already null and the second step is skipped.
Form1::~Form1() {
    if (worker_.joinable())
        worker_.join();
    if (window_)
        DestroyWindow(window_);
    for (HGDIOBJ object : {static_cast<HGDIOBJ>(title_font_), static_cast<HGDIOBJ>(log_font_),
                           static_cast<HGDIOBJ>(button_font_), static_cast<HGDIOBJ>(blue_),
                           static_cast<HGDIOBJ>(picture_), static_cast<HGDIOBJ>(glyph_)})
        if (object)
            DeleteObject(object);
}

bool Form1::create(int show) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW kind{};
    kind.cbSize = sizeof kind;
    kind.lpfnWndProc = procedure;
    kind.hInstance = instance;
    kind.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    kind.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    kind.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    kind.lpszClassName = kFormClass;
    // A class left registered by an earlier form in the same process is good enough, so only other
    // errors stop the creation.
    if (!RegisterClassExW(&kind) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    if (!register_picture_class(instance))
        return false;
    HDC screen = GetDC(nullptr);
    if (screen) {
        dpi_ = GetDeviceCaps(screen, LOGPIXELSX);
        ReleaseDC(nullptr, screen);
    }
    // The client area of the designed size, the whole window centred on the
    // screen's work area.
    RECT frame{0, 0, scaled(564), scaled(232)};
    // Grows the client rectangle by the border and caption. Its left and top turn negative, so the
    // window's size has to be taken as right minus left and bottom minus top.
    AdjustWindowRectEx(&frame, kFormStyle, FALSE, 0);
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    // Half of the spare room goes on each side: a work area from 0 to 1920 and a width of 580 give
    // (1920 - 580) / 2 = 670. Adding work.left keeps this right when a taskbar occupies the left
    // edge.
    const int left = work.left + (work.right - work.left - width) / 2;
    const int top = work.top + (work.bottom - work.top - height) / 2;
    // Passing this lets procedure() tie the window to the form. window_ is set during this call,
    // from WM_NCCREATE, which is why the returned handle is only tested.
    if (!CreateWindowExW(0, kFormClass, L"SETTLEMENT v2.3", kFormStyle, left, top, width, height,
                         nullptr, nullptr, instance, this))
        return false;
    ShowWindow(window_, show);
    UpdateWindow(window_);
    trace_event(*this, "shown");
    return true;
}

LRESULT CALLBACK Form1::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The form's pointer arrives with WM_NCCREATE and is stored in the window's user data for
    // later messages. window_ is set here too, because WM_CREATE follows before CreateWindowExW
    // returns and create_controls already needs it.
    if (message == WM_NCCREATE) {
        auto *form =
            static_cast<Form1 *>(reinterpret_cast<CREATESTRUCTW *>(lparam)->lpCreateParams);
        form->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    auto *form = reinterpret_cast<Form1 *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Windows sends some messages, such as WM_GETMINMAXINFO, before WM_NCCREATE; no form is known
    // yet, so they get the default handling.
    if (!form)
        return DefWindowProcW(window, message, wparam, lparam);
    return form->handle(message, wparam, lparam);
}

LRESULT Form1::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CREATE:
            create_controls();
            return 0;
        case WM_SIZE:
            place_controls();
            return 0;
        // Read-only edit controls ask for their colours with this message as well, not just the
        // static panel.
        case WM_CTLCOLORSTATIC:
            return colour_static(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        case WM_DRAWITEM:
            draw_button(*reinterpret_cast<const DRAWITEMSTRUCT *>(lparam));
            return TRUE;
        case WM_COMMAND:
            if (HIWORD(wparam) == BN_CLICKED &&
                (LOWORD(wparam) == GATETALLY_IMAGE1 || LOWORD(wparam) == GATETALLY_BITBTN1))
                BitBtn1Click();
            return 0;
        case WM_ACTIVATE:
            // Remembers which child had the focus when the window is deactivated. Default handling
            // gives the focus to the form itself on activation, and WM_SETFOCUS below passes it on
            // to that child.
            if (LOWORD(wparam) == WA_INACTIVE && GetFocus() && IsChild(window_, GetFocus()))
                focus_ = GetFocus();
            return DefWindowProcW(window_, message, wparam, lparam);
        case WM_SETFOCUS: {
            // Falls back to the picture when nothing is remembered or the remembered control is
            // disabled. During a run the picture is disabled too, and then the focus stays on the
            // form.
            HWND to = focus_ && IsWindowEnabled(focus_) ? focus_ : control(GATETALLY_IMAGE1);
            if (IsWindowEnabled(to))
                SetFocus(to);
            return 0;
        }
        case kReportsWaiting:
            take_reports();
            return 0;
        case WM_CLOSE:
            on_close();
            return 0;
        case WM_DESTROY:
            trace_event(*this, "closed");
            // Cleared so that the destructor doesn't destroy the window a second time. The trace
            // above comes first, while the handle is still set.
            window_ = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window_, message, wparam, lparam);
    }
}

// Runs within WM_CREATE. The order of creation is also the Tab order, so the picture comes before
// the log. The fonts and bitmaps made here belong to the form until its destructor deletes them.
void Form1::create_controls() {
    reports_.set_window(window_);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    blue_ = CreateSolidBrush(kBlue);
    // A negative height asks for the height of the characters themselves; a positive one would
    // include the internal leading and give smaller letters.
    title_font_ = CreateFontW(-scaled(27), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              VARIABLE_PITCH | FF_SWISS, L"Tahoma");
    log_font_ = CreateFontW(-scaled(12), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                            FIXED_PITCH | FF_MODERN, L"Courier New");
    button_font_ = CreateFontW(-scaled(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                               DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                               DEFAULT_QUALITY, VARIABLE_PITCH | FF_SWISS, L"Tahoma");
    picture_ = static_cast<HBITMAP>(LoadImageW(instance, MAKEINTRESOURCEW(GATETALLY_SETTLE_BITMAP),
                                               IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    glyph_ = static_cast<HBITMAP>(LoadImageW(instance, MAKEINTRESOURCEW(GATETALLY_GLYPH_BITMAP),
                                             IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));

    HWND panel = make(L"STATIC", L"SETTLEMENT VRN", WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, 0,
                      window_, GATETALLY_PANEL1);
    set_font(panel, title_font_);
    HWND image = make(kPictureClass, L"", WS_VISIBLE | WS_TABSTOP, 0, window_, GATETALLY_IMAGE1);
    set_picture(image, picture_);
    HWND memo3 = make(L"EDIT", L"",
                      WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE |
                          ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
                      WS_EX_CLIENTEDGE, window_, GATETALLY_MEMO3);
    set_font(memo3, log_font_);
    SendMessageW(memo3, EM_SETLIMITTEXT, 0, 0);  // the log is not cut at 32 K
    HWND progress = make(PROGRESS_CLASSW, L"", WS_VISIBLE, 0, window_, GATETALLY_PROGRESSBAR1);
    // A provisional scale, in force until a run reports its own maximum.
    SendMessageW(progress, PBM_SETRANGE32, 0, 100);
    // At the designed size the button lies below the client area: the
    // picture is the visible way to start a run, and the keyboard's, so the
    // button is out of the Tab order.
    HWND button =
        make(L"BUTTON", L"BitBtn1", WS_VISIBLE | BS_OWNERDRAW, 0, window_, GATETALLY_BITBTN1);
    set_font(button, button_font_);
    // Created without WS_VISIBLE and not moved by place_controls, so it stays hidden at zero size
    // and only holds text.
    make(L"EDIT", L"", ES_MULTILINE | ES_READONLY, 0, window_, GATETALLY_MEMO2);

    HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0,
                               0, 0, 0, window_, nullptr, instance, nullptr);
    TOOLINFOW tool{};
    // The V2 size leaves out the structure's last field; older common controls refuse the full
    // size, and the hint would not appear.
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    // uId holds a window handle rather than a number, and the tooltip subclasses the picture to
    // see its mouse messages, so the message loop need not relay them.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = window_;
    tool.uId = reinterpret_cast<UINT_PTR>(image);
    std::wstring hint = L"Klik untuk settlement";
    tool.lpszText = hint.data();
    SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    place_controls();
    SetFocus(image);
}

// Only the panel and the progress bar follow the window's size; the rest keep fixed places. In
// design units the client is 232 high, so the bar starts at 232 - 24 = 208, below the picture's
// end at 64 + 134 = 198. The button's top at 296 comes into view only when the window is made
// taller.
void Form1::place_controls() {
    RECT client{};
    GetClientRect(window_, &client);
    auto place = [this](int id, int left, int top, int width, int height) {
        MoveWindow(control(id), left, top, width, height, TRUE);
    };
    place(GATETALLY_PANEL1, 0, 0, client.right, scaled(50));
    place(GATETALLY_IMAGE1, scaled(40), scaled(64), scaled(250), scaled(134));
    place(GATETALLY_MEMO3, scaled(305), scaled(61), scaled(255), scaled(137));
    place(GATETALLY_PROGRESSBAR1, 0, client.bottom - scaled(24), client.right, scaled(24));
    place(GATETALLY_BITBTN1, scaled(8), scaled(296), scaled(128), scaled(30));
}

// The text background colour fills behind the letters and the returned brush fills the rest, so
// the two must match. The system doesn't free the brush, so the one made in create_controls serves
// every repaint.
LRESULT Form1::colour_static(HDC dc, HWND which) {
    if (which == control(GATETALLY_PANEL1)) {
        SetTextColor(dc, kWhite);
        SetBkColor(dc, kBlue);
        return reinterpret_cast<LRESULT>(blue_);
    }
    // The read-only memos on white, as the form.
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, kWhite);
    return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
}

// BitBtn1: a push button with its glyph left of its caption.
void Form1::draw_button(const DRAWITEMSTRUCT &item) {
    RECT area = item.rcItem;
    const bool pushed = item.itemState & ODS_SELECTED;
    const bool disabled = item.itemState & ODS_DISABLED;
    DrawFrameControl(item.hDC, &area, DFC_BUTTON,
                     DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0) | (disabled ? DFCS_INACTIVE : 0));
    const int glyph = scaled(16);
    // Centres the glyph vertically: a button 30 high with a glyph of 16 leaves (30 - 16) / 2 = 7
    // above it.
    const int left = area.left + scaled(8), top = area.top + (area.bottom - area.top - glyph) / 2;
    if (HDC source = CreateCompatibleDC(item.hDC)) {
        HGDIOBJ previous = SelectObject(source, glyph_);
        SetStretchBltMode(item.hDC, HALFTONE);
        StretchBlt(item.hDC, left, top, glyph, glyph, source, 0, 0, 16, 16, SRCCOPY);
        // The glyph has to be taken out of the memory DC again, as a bitmap still selected into a
        // DC can't be deleted by the destructor.
        SelectObject(source, previous);
        DeleteDC(source);
    }
    RECT caption = area;
    caption.left = left + glyph + scaled(4);
    SetBkMode(item.hDC, TRANSPARENT);
    SetTextColor(item.hDC, GetSysColor(disabled ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
    HGDIOBJ font = SelectObject(item.hDC, button_font_);
    DrawTextW(item.hDC, L"BitBtn1", -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    // The DC is lent by the button, so it gets its earlier font back.
    SelectObject(item.hDC, font);
}

// Starts a run and returns at once; the rest arrives through take_reports. running_ is touched
// only on the window's thread, so it needs no lock. It stays set until end_run, and clicks in
// between do nothing.
void Form1::BitBtn1Click() {
    if (running_)
        return;
    running_ = true;
    set_starts_enabled(false);
    SendMessageW(control(GATETALLY_PROGRESSBAR1), PBM_SETPOS, 0, 0);

    RunPaths paths;
    try {
        paths = paths_from_here(paths_);
    } catch (const std::exception &e) {  // no current directory any more
        // No worker exists yet, but end_run copes with that: it skips the join, shows the error
        // and enables the starts again.
        end_run({false, e.what()});
        return;
    }
    // The server file's lines stay in the hidden memo while the run goes
    // on, the password masked; the run reads the file itself.
    SetWindowTextW(
        control(GATETALLY_MEMO2),
        paths.conninfo ? L"" : joined_lines(server_lines_shown(paths.server_file)).c_str());
    trace_event(*this, "run started");
    // paths is captured by value, since the local is gone before the worker finishes. The end is
    // reported only after run_settlement has returned, so it is the run's last report. worker_
    // must not be joinable here, or the assignment would terminate the program; end_run's join
    // sees to that.
    worker_ = std::thread(
        [this, paths] { reports_.ended(run_settlement(settlement_, paths, reports_)); });
}

// During a run: asks whether to close once the run has ended; the run itself
// is never cut off.
void Form1::on_close() {
    if (!running_) {
        DestroyWindow(window_);
        return;
    }
    if (close_after_run_)
        return;  // already closing once the run has ended
    // Reports may be handled while the question is open, so end_run can already have run when the
    // answer comes. That is why running_ is tested again below.
    const bool wait = ask_to_wait_for_run(*presenter_);
    if (wait && !running_) {  // it ended while the question was open
        DestroyWindow(window_);
        return;
    }
    // Yes leaves the closing to end_run, which reads this flag. No keeps the window open, and a
    // later attempt to close asks again.
    close_after_run_ = wait;
}

// Handles one batch in the order it was pushed. A report pushed meanwhile lands in the emptied
// queue and posts its own message. The end of a run is the last of its batch, so no later report
// is sent to a window that end_run has destroyed.
void Form1::take_reports() {
    for (const RunReports::Report &report : reports_.take()) {
        HWND progress = control(GATETALLY_PROGRESSBAR1);
        switch (report.kind) {
            case RunReports::Report::kLine:
                append_log(report.text);
                break;
            case RunReports::Report::kMaximum:
                // A range of 0 to 0 would leave the bar without a scale.
                SendMessageW(progress, PBM_SETRANGE32, 0, report.value > 0 ? report.value : 1);
                break;
            case RunReports::Report::kPosition:
                SendMessageW(progress, PBM_SETPOS, static_cast<WPARAM>(report.value), 0);
                break;
            case RunReports::Report::kEnded:
                // A value of 1 stands for success; the text goes along to the closing message.
                end_run({report.value == 1, report.text});
                break;
        }
    }
}

// Moves an empty selection to the end of the text, so that replacing it inserts there and removes
// nothing. The break goes before each line but the first: "A" then "B" gives "A\r\nB" with no
// blank line at the end. A new run doesn't clear the log, so its lines follow the earlier ones.
void Form1::append_log(const std::string &line) {
    HWND memo = control(GATETALLY_MEMO3);
    const int end = GetWindowTextLengthW(memo);
    SendMessageW(memo, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
    const std::wstring added = (log_empty_ ? L"" : L"\r\n") + widen(line);
    SendMessageW(memo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(added.c_str()));
    log_empty_ = false;
}

void Form1::end_run(const RunOutcome &outcome) {
    // The worker has nothing left to do after reporting its end, so this wait is short. It also
    // makes worker_ ready for the next run.
    if (worker_.joinable())
        worker_.join();
    SetWindowTextW(control(GATETALLY_MEMO2), L"");
    const bool closing = close_after_run_;
    show_run_end(*presenter_, outcome, closing);
    // Cleared only after the closing message, so that a click while the message is open can't
    // start another run.
    running_ = false;
    close_after_run_ = false;
    // Must come before SetFocus, because a disabled control can't take the focus.
    set_starts_enabled(true);
    SetFocus(control(GATETALLY_IMAGE1));
    trace_event(*this, "run ended");
    // Comes last, since the steps above still use the window and its controls.
    if (closing)
        DestroyWindow(window_);
}

void Form1::set_starts_enabled(bool enabled) {
    EnableWindow(control(GATETALLY_IMAGE1), enabled);
    EnableWindow(control(GATETALLY_BITBTN1), enabled);
}

}  // namespace gatetally::window::win32
