// What the tool needs of the operating system for its report files, in one
// place: a POSIX form (platform_posix.cpp) and a Windows form
// (platform_windows.cpp), picked by the build. Nothing else in the core calls
// the operating system directly for files, time or the process.
//
// Names are single file names inside `folder` (no separators); every failure
// other than the ones a function reports by its result throws
// std::runtime_error naming the path and the system's reason. No function
// opens a name that is not a regular file: a FIFO, a device or a folder under
// a name is reported, never waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hour_minute.h"

namespace gatetally::platform {

// A folder held open: the names below are those of the folder that was
// opened, even when its path is moved away or leads to another folder later.
// (On Windows a held folder can't be moved or removed meanwhile.) Copies hold
// the same folder. A path converts to the folder it leads to now.
class Folder {
  public:
    // Throws when `path` leads to no folder.
    Folder(const std::filesystem::path &path);  // NOLINT: a path is taken as its folder
    ~Folder();
    const std::filesystem::path &path() const;
    // Whether path() still leads to this very folder.
    bool still_at_path() const;

    struct Held;
    const Held &held() const { return *held_; }

  private:
    std::shared_ptr<const Held> held_;
};

// What stands under a name, looked at without opening it.
enum class Entry { none, regular_file, other };
Entry entry_at(const Folder &folder, const std::string &name);

// Whether folder/a and folder/b are both regular files and one and the same
// file (two names of it, as link_without_replacing gives), looked at without
// opening either for reading; false when either is not there.
bool same_file(const Folder &folder, const std::string &a, const std::string &b);

// New files written together and then brought to stable storage together:
// add() creates folder/name, which must not exist yet, and writes all of
// `content`; flush() flushes every file added and closes it, their writeback
// started side by side first, so that the system can take the flushes of
// the whole lot in far fewer journal commits than one file after another.
// Where files have permission bits each gets 0640 whatever the umask: card
// payment records are never readable by every local user. When a step
// throws, every file created so far is closed and removed again, as it is
// when the set goes out of scope before flush() has succeeded.
class NewFiles {
  public:
    explicit NewFiles(const Folder &folder);
    ~NewFiles();
    NewFiles(const NewFiles &) = delete;
    NewFiles &operator=(const NewFiles &) = delete;
    void add(const std::string &name, std::string_view content);
    void flush();
    // The place, in the order added, of the file whose flush failed.
    std::size_t failed() const { return failed_; }

  private:
    void abandon() noexcept;
    struct Open;
    Folder folder_;  // held open while the files are written
    std::vector<std::unique_ptr<Open>> files_;
    std::size_t failed_ = 0;
};

// What the steps of NewFiles (and the other writes here) throw when the file
// system has no room left for a file: it is full, or the quota of the
// user is used up. Fewer files at a time may still fit.
class NoRoom : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One new file, created, written, flushed and closed (NewFiles).
inline void write_new_durable(const Folder &folder, const std::string &name,
                              std::string_view content) {
    NewFiles file(folder);
    file.add(name, content);
    file.flush();
}

// Gives the file `from` the name `to` as well (or instead, where the file
// system has no second names), never replacing an existing `to`. False when
// `to` exists; `from` is then untouched.
bool link_without_replacing(const Folder &folder, const std::string &from, const std::string &to);

// Gives the file `from` the name `to` instead, in one step that never
// replaces an existing `to` and never leaves both names standing: false when
// `to` exists; `from` is then untouched. Where the file system has no such
// step (some network file systems), the file is given `to` as a second name
// and then loses `from`: a crash in between leaves `from` with a link count
// above one (link_count), the sign that it has its other name already.
bool rename_without_replacing(const Folder &folder, const std::string &from, const std::string &to);

// The number of names (hard links) of the regular file folder/name; 0 when
// it is not there.
std::uint64_t link_count(const Folder &folder, const std::string &name);

// What tells the regular file folder/name from every other file and from
// itself before any later change of its names: device, inode and the time
// of its last change of status (which a rename, a link or a removal of a
// name sets anew) on POSIX systems, volume, file index and change time on
// Windows, as text; nullopt when it is not there.
std::optional<std::string> file_identity(const Folder &folder, const std::string &name);

// What tells the folder from every other folder, a copy of it included, as
// long as it stands: device and inode on POSIX systems, volume serial number
// and file index on Windows, as text ("posix:DEV:INODE", "windows:...").
std::string folder_identity(const Folder &folder);

// Makes the folder's entries (names created, linked or removed) durable.
void flush_folder(const Folder &folder);

// The names of the regular files in `folder` that end with `suffix`, sorted.
std::vector<std::string> names_ending_with(const Folder &folder, std::string_view suffix);

// Removes folder/name; false when it was not there.
bool remove_file(const Folder &folder, const std::string &name);

// The bytes of folder/name; nullopt when it is not there. Throws when it
// is not a regular file, holds more than `limit` bytes or can't be read.
std::optional<std::string> read_whole_file(const Folder &folder, const std::string &name,
                                           std::size_t limit);

// The permission bits of the file at `path` when its group or others may
// use it; nullopt when they may not, when it can't be looked at, or where
// the platform has no such bits (Windows grants access by lists instead).
std::optional<unsigned> permissions_open_to_others(const std::filesystem::path &path);

// Random bytes from the system's source, as lower-case hexadecimal text of
// twice `bytes` characters.
std::string random_hex(std::size_t bytes);

// A small file of settings read whole, if it is what it must be.
struct SmallFile {
    enum class Found {
        read,         // `bytes` holds it
        unreadable,   // it can't be looked at or opened: `reason` is the system's
        not_regular,  // a folder, FIFO, device...: `kind` says which; nothing read
        too_large,    // more than the limit: `size` bytes (at least); nothing kept
    };
    Found found = Found::read;
    std::string bytes;
    std::string reason;
    std::string kind;
    std::uintmax_t size = 0;
};

// The bytes of the file at `path` when it is a regular file of at most
// `limit` bytes. What it is and its size are looked at before anything is
// read, without waiting: a FIFO or a device is never opened for reading.
SmallFile read_small_regular_file(const std::filesystem::path &path, std::size_t limit);

// The local hour and minute now.
HourMinute local_hour_minute();

// The local date, time and offset from UTC now, as "2026-12-20 21:05:09
// +0700" (the lines of the log file).
std::string local_log_time();

// Whether standard error is a terminal (a console window on Windows).
bool standard_error_is_terminal();

// Where the PostgreSQL client library looks for the user's file of
// connection services when PGSERVICEFILE is not set: below the home folder
// on POSIX systems, the application data folder on Windows; empty when there
// is no such folder.
std::string user_service_file();
// Where it looks for the system's file when PGSYSCONFDIR is not set; empty
// where the client library has no such folder of the system's (Windows).
std::string system_service_folder();

// A file appended to line by line: the tool's log file. A file it creates
// gets 0640 where files have permission bits, whatever the umask; a name
// that is a symbolic link (on Windows any reparse point) is not followed,
// and a name that is not a regular file is refused; an existing FIFO is
// never waited on.
class AppendFile {
  public:
    AppendFile() = default;
    AppendFile(const AppendFile &) = delete;
    AppendFile &operator=(const AppendFile &) = delete;
    ~AppendFile() { close(); }

    // Empty when the file is open, else why it can't be (the path shown
    // through `shown`).
    std::string open(const std::string &path, const std::string &shown);
    bool is_open() const { return handle_ != kClosed; }
    // Appends all of `bytes`; false when they could not all be written.
    bool append(std::string_view bytes);
    // False when closing failed.
    bool close();

  private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;  // a descriptor, or a Windows handle
};

// Ends this process at once, as a crash or a kill from outside would: no
// destructor, no flush, no handler runs (the tool's crash tests use it).
[[noreturn]] void end_process_now();

}  // namespace gatetally::platform
