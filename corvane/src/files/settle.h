// The settle step every export shares, in the order of a call: the
// settlement moment, the base name, the daily folder, the earlier marker, the
// writer's guarded write, the marker, and the call's result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "platform.h"
#include "result.h"

namespace corvane {

// Local date and time of one export call, read once before any file is touched.
struct Moment {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    std::string ddmmyyyy() const;  // folder name of the day
};

// Where the settlement moment comes from. The exports use the local clock;
// tests pass their own.
using Clock = Moment (*)();
Moment local_clock();

// The writer's folder, its data file extension and whether it leaves a marker.
struct FileKind {
    std::string_view folder;
    std::string_view extension;
    bool marker;
};

// The threads a writer forms a long list on: up to four, fewer on a smaller
// machine.
unsigned side_threads();

// Where the settlement moment and the file operations of a call come from.
// The exports use the local clock and the system's operations; tests pass
// their own.
struct Context {
    Context(Clock c = local_clock, const FileOps &o = kSystemFileOps) : clock(c), ops(&o) {}
    Clock clock;
    const FileOps *ops;
    // Threads a writer may form long lists on (1: every record in turn).
    unsigned threads = side_threads();
};

// The daily folder below the current directory, e.g. SettlementBNI/20122026
// (SettlementBNI\20122026 on Windows), made with the writer's folder where
// missing. A folder made is recorded in the one above it, which is flushed
// through ops (the writer's folder, and the current directory when that was
// made too). Throws WriteFailure: folder_link where the daily folder is a
// symbolic link, folder where it can't be made, flush where a flush fails.
std::filesystem::path daily_folder(std::string_view writer_folder, const Moment &moment,
                                   const FileOps &ops = kSystemFileOps);

// One call's daily folder, open, and what the call has come to. Each step
// throws WriteFailure where the call ends; nothing in them follows a link in
// the daily folder.
class Output {
  public:
    // Takes the settlement moment.
    Output(const Context &context, const FileKind &kind) noexcept;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    const Moment &moment() const { return moment_; }
    const std::filesystem::path &data() const { return result_.data; }
    const FileOps &ops() const { return *ops_; }
    Native folder() const { return folder_; }

    // Names the data file and the marker in the daily folder after the base
    // name; an unsafe base name is refused before anything is made.
    void name_files(const std::string &base);
    // Makes the daily folder where missing and opens it, refused where it is
    // a link; refuses a link under the data file's or the marker's name.
    void enter_daily_folder();
    // Removes the marker of an earlier call.
    void remove_old_marker();
    // After the writer's guarded write (whose data file was flushed as it
    // closed): flushes the folder, makes and flushes the marker and flushes
    // the folder again, for the writer's result code (0, or 2).
    void finish(int32_t code);
    void fail(Reason reason, int error, std::string detail) noexcept;
    Result result() && { return std::move(result_); }

  private:
    void sync_folder();
    Moment moment_;
    const FileOps *ops_;
    FileKind kind_;
    Native folder_;
    bool folder_open_ = false;
    std::filesystem::path folder_path_;
    Result result_;
};

// Runs a writer in the settle step: base() composes the base name, body(out)
// does the guarded write and returns 0 (or 2). Nothing leaves as an exception.
template <typename Base, typename Body>
Result settle(const Context &context, const FileKind &kind, Base &&base, Body &&body) noexcept {
    Output out(context, kind);  // the settlement moment, taken once
    try {
        // The base name, refused when unsafe before anything is made (the
        // daily folder's path is formed here, the folder itself after it).
        out.name_files(base());
        out.enter_daily_folder();
        if (kind.marker)
            out.remove_old_marker();
        // The writer's guarded write, then the folder, the marker and the
        // result.
        out.finish(body(out));
    } catch (const WriteFailure &e) {
        out.fail(e.reason, e.error, e.what());
    } catch (const std::bad_alloc &) {
        out.fail(Reason::other, 0, "out of memory");
    } catch (...) {
        out.fail(Reason::other, 0, "");
    }
    return std::move(out).result();
}

// Runs the body of an export: every exception becomes result 1.
template <typename Body>
int32_t guarded_export(Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return 1;
    }
}

}  // namespace corvane
