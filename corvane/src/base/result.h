// What one call of a writer comes to: its result code, why it failed
// (`Reason`), the files it named, and the failure that a guarded write throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane {

// What made a call fail, as the library's own result tells it (the exports
// reduce it to their result code; the command line prints it).
enum class Reason {
    none,         // written: result 0, or 2 for a totals mismatch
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

}  // namespace corvane
