// The output frame shared by every settlement writer: the settlement moment,
// the daily folder, file base names, the guarded write, padding and the file
// CRC-32. Internal to the library; the tests link it directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvane.h"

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

// What made a call fail, as the library's own result tells it (the exports
// reduce it to their result code; the command line prints it).
enum class Reason {
    none,         // written: result 0, or 2 for a totals mismatch
    bad_list,     // the report list can't be read
    unsafe_name,  // the base name would leave its folder or reach a device
    folder,       // the daily folder can't be made or opened
    folder_link,  // the daily folder is a symbolic link (reparse point), or no folder
    file_link,    // the data file or marker is a link or no regular file
    old_marker,   // the marker of an earlier call can't be removed
    create,       // the data file can't be created or opened
    write,        // a write failed (a full disk, for instance)
    flush,        // a file or folder could not be brought to stable storage
    close,        // closing the data file failed
    record,       // a record's field does not convert
    crc,          // the data file can't be read back for its CRC-32
    marker,       // the marker can't be created
    other,        // anything else (out of memory)
};

// Any failure inside a guarded write: the file can't be made, a write, the
// flush or the close fails, or a record does not convert. Becomes result 1.
// `error` is the system's error number where one applies (errno; on Windows
// the last-error code).
struct WriteFailure : std::runtime_error {
    explicit WriteFailure(const std::string &what, Reason why = Reason::record, int code = 0)
        : std::runtime_error(what), reason(why), error(code) {}
    Reason reason;
    int error;
};

// The result of one call: its code, why it failed, and its files (empty where
// the call did not get as far as naming them). Reads as its code.
struct Result {
    int32_t code = 1;
    Reason reason = Reason::other;
    int error = 0;
    std::string detail;          // the failure's own text, where it has one
    std::filesystem::path data;  // the data file, relative to the current directory
    std::filesystem::path marker;
    operator int32_t() const { return code; }
};

// One sentence on why the call failed: "the disk is full", ...
std::string reason_text(const Result &result);

// An open file or folder of the system: a descriptor, or on Windows a HANDLE.
#if defined(_WIN32)
using Native = void *;
#else
using Native = int;
#endif

// The file operations the library reaches stable storage with. The exports
// use the system's; tests pass their own to make a flush fail or to see the
// order of the flushes.
struct FileOps {
    // Brings an open file or folder to stable storage (fsync; on Windows
    // FlushFileBuffers for files). Returns 0 or the system's error number.
    int (*sync)(Native handle, const std::filesystem::path &path);
};
extern const FileOps kSystemFileOps;

// Read-only view of the caller's report list; a NULL line reads as empty.
class Records {
  public:
    explicit Records(const CorvaneReport &report) : report_(report) {}
    size_t size() const { return static_cast<size_t>(report_.count); }
    std::string_view operator[](size_t i) const {
        const char *line = report_.lines[i];
        return line ? std::string_view(line) : std::string_view();
    }

  private:
    const CorvaneReport &report_;
};

// True when the list itself can be read: not NULL, count not negative, lines
// present when count is above 0.
bool report_is_readable(const CorvaneReport *report);

// A NULL text argument reads as the empty text.
inline std::string_view text(const char *s) {
    return s ? std::string_view(s) : std::string_view();
}

// A base name composed from arguments must stay inside its daily folder: no
// path separator, drive or stream colon, control character or character that
// file systems reserve; on Windows also no device name (CON, NUL, COM1, ...).
bool is_safe_base_name(std::string_view name);

// The daily folder below the current directory, e.g. SettlementBNI/20122026
// (SettlementBNI\20122026 on Windows), created with its parent when missing.
// Creation errors are left for the first file created in it to report.
std::filesystem::path daily_folder(std::string_view writer_folder, const Moment &moment);

// A path from 8-bit text: the same bytes on POSIX systems; on Windows the
// name that the system's 8-bit file functions give those bytes (ANSI code
// page). Throws WriteFailure when the bytes are not text of that code page.
std::filesystem::path path_of(std::string_view name);

// Zero padding: '0' characters in front while shorter than width; never cut.
std::string zero_pad(std::string_view s, size_t width);
std::string zero_pad(int64_t value, size_t width);

// Characters first..last (1-based, inclusive) of s, fewer where s is shorter.
std::string_view cut(std::string_view s, size_t first, size_t last);

class Output;

// Writes one data file from start to close. Every failure throws WriteFailure;
// the file keeps what reached it and is not removed. Lines are collected in a
// buffer of its own and reach the file in large sequential writes. The file
// is always a new one: a regular file under its name is removed first (never
// opened and truncated, so a hard link under the name keeps its content), a
// symbolic link (on Windows, a reparse point) or anything but a regular file
// there is refused.
class GuardedFile {
  public:
    // The data file of a call, in its daily folder: created new, in place of
    // the file of an earlier call.
    explicit GuardedFile(Output &output);
    // Any file, by its path.
    explicit GuardedFile(const std::filesystem::path &path, const FileOps &ops = kSystemFileOps);
    ~GuardedFile();
    GuardedFile(const GuardedFile &) = delete;
    GuardedFile &operator=(const GuardedFile &) = delete;

    void write(std::string_view bytes) {
        if (bytes.size() <= kBlock - used_) {
            if (!bytes.empty())
                std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
            used_ += bytes.size();
        } else {
            write_through(bytes);
        }
    }
    void write(char byte) { write(std::string_view(&byte, 1)); }
    // Bytes written so far: where the next write lands.
    uint64_t size() const { return written_ + used_; }
    // Writes bytes over what was written at offset; the file ends where it did.
    void write_at(uint64_t offset, std::string_view bytes);
    // Brings the file to stable storage and closes it.
    void close();

  private:
    static constexpr size_t kBlock = size_t{1} << 20;
    void open(Native folder, const std::filesystem::path &path);
    void flush();
    void write_through(std::string_view bytes);
    void put(const char *bytes, size_t size);  // throws on a short write
    Native file_;
    bool open_ = false;
    std::filesystem::path path_;
    const FileOps *ops_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t written_ = 0;  // bytes that reached the file
    uint64_t handed_ = 0;   // of those, bytes whose writeback has been started
};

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

// One call's daily folder, open, and what the call has come to: the step that
// every export shares. In order: the settlement moment is taken; the base name
// composed and refused when unsafe; the daily folder made where missing and
// opened, refused when it is a symbolic link (reparse point); an earlier
// marker removed; the writer's guarded write, whose data file is flushed to
// stable storage when it closes; the folder flushed; the marker created and
// flushed, and the folder flushed again. Nothing in the step follows a link in
// the daily folder. The step never throws: every failure is in its result.
class Output {
  public:
    Output(const Context &context, const FileKind &kind) noexcept;
    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    const Moment &moment() const { return moment_; }
    const std::filesystem::path &data() const { return result_.data; }
    const FileOps &ops() const { return *ops_; }
    Native folder() const { return folder_; }

    // The steps before the guarded write; false when the call ends there.
    bool begin(const std::string &base);
    // The steps after it, for the writer's result code (0, or 2).
    void finish(int32_t code);
    void fail(Reason reason, int error, std::string detail) noexcept;
    Result result() && { return std::move(result_); }

  private:
    int folder_sync();
    void sync_folder();
    Moment moment_;
    const FileOps *ops_;
    FileKind kind_;
    Native folder_;
    bool folder_open_ = false;
    std::filesystem::path folder_path_;
    Result result_;
};

// Runs a writer in the shared step: base() composes the base name, body(out)
// does the guarded write and returns 0 (or 2). Nothing leaves as an exception.
template <typename Base, typename Body>
Result settle(const Context &context, const FileKind &kind, Base &&base, Body &&body) noexcept {
    Output out(context, kind);
    try {
        if (out.begin(base()))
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

// Standard CRC-32 of a whole file, chained over blocks of kCrcBlock bytes
// read in turn (never the whole file at once). False when the file can't be
// opened or read.
constexpr size_t kCrcBlock = size_t{128} << 10;
bool CrcMyFile(const std::filesystem::path &file, uint32_t &crc);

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
