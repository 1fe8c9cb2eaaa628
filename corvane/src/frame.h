// The output frame shared by every settlement writer: the settlement moment,
// the daily folder, file base names, the guarded write, padding and the file
// CRC-32. Internal to the library; the tests link it directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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

// Any failure inside a guarded write: the file can't be made, a write or the
// close fails, or a record does not convert. Becomes result 1.
struct WriteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

// The files of one call in its daily folder: the data file (base name plus
// extension) and the marker (base name plus ".ok").
struct OutputFiles {
    std::filesystem::path data;
    std::filesystem::path marker;
};

// Steps shared by every writer once it has composed its base name: an unsafe
// name is refused (nullopt) before anything is created; otherwise the daily
// folder is made and the call's file names in it are given.
std::optional<OutputFiles> output_files(std::string_view writer_folder, const Moment &moment,
                                        const std::string &base, std::string_view extension);

// A path from 8-bit text: the same bytes on POSIX systems; on Windows the
// name that the system's 8-bit file functions give those bytes (ANSI code
// page). Throws WriteFailure when the bytes are not text of that code page.
std::filesystem::path path_of(std::string_view name);

// Zero padding: '0' characters in front while shorter than width; never cut.
std::string zero_pad(std::string_view s, size_t width);
std::string zero_pad(int64_t value, size_t width);

// Characters first..last (1-based, inclusive) of s, fewer where s is shorter.
std::string_view cut(std::string_view s, size_t first, size_t last);

// Writes one data file from start to close. Every failure throws WriteFailure;
// the file keeps what reached it and is not removed. Lines are collected in a
// buffer of its own and reach the file in large sequential writes.
class GuardedFile {
  public:
    enum class Open {
        // Created, or truncated when it exists.
        truncate,
        // A file that exists as a regular file is written over from its
        // start without truncating it first, and cut to what this write
        // wrote when it closes or fails; otherwise as truncate. The file
        // ends as it would with truncate, but a rewrite of a file of the
        // same length keeps its storage instead of freeing and allocating
        // every page again.
        in_place,
    };
    explicit GuardedFile(const std::filesystem::path &path, Open open = Open::truncate);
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
    // Room for n more bytes at the end of what is collected, or nullptr when n
    // is larger than the buffer; commit(k) then adds the first k of them.
    char *room(size_t n) {
        if (n > kBlock - used_) {
            if (n > kBlock)
                return nullptr;
            flush();
        }
        return buffer_.get() + used_;
    }
    void commit(size_t k) { used_ += k; }
    void close();

  private:
    static constexpr size_t kBlock = size_t{1} << 20;
    void flush();
    void write_through(std::string_view bytes);
    void put(const char *bytes, size_t size);  // throws on a short write
    std::FILE *file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    bool in_place_ = false;
    uint64_t written_ = 0;  // bytes that reached the file
};

// Replace a marker before its data file is rewritten: the old marker goes
// first, the new empty one is created only once the data file is complete.
void remove_marker(const std::filesystem::path &marker);  // throws WriteFailure
void create_marker(const std::filesystem::path &marker);  // throws WriteFailure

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
