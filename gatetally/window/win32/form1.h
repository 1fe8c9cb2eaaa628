// The settlement tool's Win32 window, Form1: the title panel, the picture and
// the button that start a settlement run, the run log, the progress bar and
// the hidden memo of the server file's lines. A run works on a thread of its
// own and reports through RunReports, which posts to the window; both ways of
// starting a run stay disabled until it has ended, so runs never overlap.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message_presenter.h"
#include "settlement.h"

namespace gatetally::window::win32 {

// Posted to the window when reports are waiting to be taken.
inline constexpr UINT kReportsWaiting = WM_APP + 1;

// What a run reports, kept in order for the window's thread. Only the first
// report of a batch posts a message, so the window's queue never fills up.
class RunReports : public RunObserver {
  public:
    struct Report {
        enum Kind { kLine, kMaximum, kPosition, kEnded } kind;
        std::string text;  // a log line; the failure of an ended run
        int value = 0;     // maximum or position; 1 for a run that ended well
    };

    void set_window(HWND window) { window_ = window; }
    void log_line(const std::string &line) override { push({Report::kLine, line}); }
    void progress_maximum(int maximum) override { push({Report::kMaximum, {}, maximum}); }
    void progress_position(int position) override { push({Report::kPosition, {}, position}); }
    void ended(const RunOutcome &outcome) {
        push({Report::kEnded, outcome.message, outcome.ok ? 1 : 0});
    }
    std::vector<Report> take();

  private:
    void push(Report report);
    std::mutex mutex_;
    std::vector<Report> waiting_;
    HWND window_ = nullptr;
};

class Form1 {
  public:
    Form1(Settlement &settlement, MessagePresenter &presenter);
    ~Form1();  // waits for a run that is still going
    Form1(const Form1 &) = delete;
    Form1 &operator=(const Form1 &) = delete;

    // Creates the window, centred on the screen, and shows it; false when no
    // window can be made here (no display).
    bool create(int show);
    HWND handle() const { return window_; }
    HWND control(int id) const { return GetDlgItem(window_, id); }
    bool running() const { return running_; }
    // Shows the window's boxes through `presenter` from now on.
    void set_presenter(MessagePresenter &presenter) { presenter_ = &presenter; }

    // Where runs read their settings and write their files (relative paths
    // from the current directory at the run's start) and how they connect.
    void set_run_paths(const RunPaths &paths) { paths_ = paths; }

    // Starts a run in the current directory; does nothing while one is going.
    void BitBtn1Click();

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    void create_controls();
    void place_controls();
    int scaled(int pixels) const { return MulDiv(pixels, dpi_, 96); }
    void on_close();
    void take_reports();
    void append_log(const std::string &line);
    void end_run(const RunOutcome &outcome);
    void set_starts_enabled(bool enabled);
    LRESULT colour_static(HDC dc, HWND control);
    void draw_button(const DRAWITEMSTRUCT &item);

    Settlement &settlement_;
    MessagePresenter *presenter_;
    HWND window_ = nullptr;
    HFONT title_font_ = nullptr;
    HFONT log_font_ = nullptr;
    HFONT button_font_ = nullptr;
    HBRUSH blue_ = nullptr;
    HBITMAP picture_ = nullptr;
    HBITMAP glyph_ = nullptr;
    HWND focus_ = nullptr;  // the control that had the focus when the window was left
    int dpi_ = 96;
    RunReports reports_;
    std::thread worker_;
    RunPaths paths_;
    bool running_ = false;
    bool close_after_run_ = false;
    bool log_empty_ = true;
};

}  // namespace gatetally::window::win32
