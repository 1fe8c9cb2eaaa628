// The system's files as the library reaches them: an open file or folder
// (`Native`), the few system calls the guarded write and the settle step
// make, and the file layer (`FileOps`) that passes them on, which tests may
// replace. platform_posix.cpp and platform_windows.cpp hold the system calls (the
// build compiles the one of its system), folders.cpp what both share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "result.h"

namespace corvane {

// An open file or folder of the system: a descriptor, or on Windows a HANDLE.
#if defined(_WIN32)
using Native = void *;
#else
using Native = int;
#endif

struct FileOps;

// What stands under a path, as std::filesystem tells it: nothing, a folder,
// a regular file, a symbolic link or anything else.
enum class Entry { none, folder, file, link, other };

// A path from 8-bit text: the same bytes on POSIX systems; on Windows the
// name that the system's 8-bit file functions give those bytes (ANSI code
// page). Throws WriteFailure when the bytes are not text of that code page.
std::filesystem::path path_of(std::string_view name);

// Every file the library writes is opened without following a symbolic link
// and only written when it is a regular file. On POSIX systems the data file
// and the marker are opened relative to their daily folder, itself opened
// without following a link, so no link anywhere below the writer's folder is
// followed. On Windows the daily folder is held open without sharing its
// deletion, which keeps it (and the folders above it) from being renamed or
// replaced while the call writes into it. Where a call below throws, it
// throws WriteFailure.
namespace platform {

// Windows opens a device in place of a file for names such as NUL or COM1.
#if defined(_WIN32)
inline constexpr bool kDeviceNames = true;
#else
inline constexpr bool kDeviceNames = false;
#endif

// The handle that stands for none, and the system's error number of the last
// call that failed (errno; on Windows GetLastError).
Native no_handle();
int last_error();

// The local date and time of a moment.
std::tm local_time(std::time_t when);

// True for the error numbers of a full disk (or a used-up quota).
bool is_disk_full(int error);

// Closes a file or folder, whatever comes of it.
void close_handle(Native handle);
// Closes a file that was written; false when the system reports a failure.
bool close_file(Native file);

// What stands under path, following a link where follow is true (the same
// on every system: std::filesystem). An error reads as nothing.
Entry entry(const std::filesystem::path &path, bool follow);

// Makes folder with any missing parents; returns 0 or the error number.
int make_folders(const std::filesystem::path &folder);

// Creates a fresh file for writing in folder (or by its whole path where
// folder is no_handle()), without following a link. A regular file already
// under the name is removed first and a new one created in its place, so
// that nothing is ever written into a file that exists: a hard link planted
// under the name keeps what it held, wherever its other names are. On POSIX
// systems the new file takes the permission bits of the one it replaces, and
// a file the caller could not have written is refused, as opening it for
// writing would have been. Throws WriteFailure: file_link for a link or
// anything but a regular file under the name, `failure` for every other
// error.
Native open_fresh(Native folder, const std::filesystem::path &path, Reason failure);

// Writes size bytes; returns how many reached the file (fewer on failure,
// with the error in error).
size_t write_all(Native file, const char *bytes, size_t size, int &error);

// Lets the system start writing size bytes at offset of an open file to
// stable storage now, while the rest of the file is still being formed, so
// that the flush at the close has less left to wait for. Only a hint: the
// flush at the close stays what makes the file durable and reports a failure.
void start_writeback(Native file, uint64_t offset, size_t size);

// Moves an open file's position to offset from its start.
bool seek(Native file, uint64_t offset);

// Cuts an open file back to its first `length` bytes; its position may move.
bool truncate(Native file, uint64_t length);

// The daily folder, opened without following a link. Throws WriteFailure:
// folder_link where it is a link (or, on Windows, any reparse point) or no
// folder, folder where it can't be opened.
Native open_folder(const std::filesystem::path &folder);

// Brings the entries of the open folder to stable storage through ops;
// returns 0 or the error. On Windows nothing: a folder handle can't be
// flushed without write access to the folder itself, and NTFS keeps the
// folder's entries in its journal.
int sync_open_folder(Native folder, const std::filesystem::path &path, const FileOps &ops);
// The same for a folder by its path (opened for the flush and closed again).
int sync_folder_at(const std::filesystem::path &folder, const FileOps &ops);

// Removes the file at leaf in folder (path names it whole): the file itself
// where it is a link, an empty folder too; nothing where it is missing.
// Windows removes a read-only file as POSIX systems do. Throws WriteFailure
// (old_marker) when it can't.
void remove_entry(Native folder, const std::filesystem::path &path);

// True when the entry at path (leaf in folder) is a symbolic link (on
// Windows, any reparse point); false when it is anything else or missing.
bool is_link(Native folder, const std::filesystem::path &path);

}  // namespace platform

// The file layer of the settle step and the guarded write: every operation
// they reach the file system with. The exports use the system's
// (kSystemFileOps, the functions of platform above); the library's tests
// replace `sync` to make a flush fail or to see the order of the flushes,
// and the fuzz targets replace the whole layer with files in memory. A
// layer given with `sync` alone takes the system's for all the rest.
struct FileOps {
    // Brings an open file or folder to stable storage (fsync; on Windows
    // FlushFileBuffers for files). Returns 0 or the system's error number.
    int (*sync)(Native handle, const std::filesystem::path &path);
    Entry (*entry)(const std::filesystem::path &path, bool follow) = platform::entry;
    int (*make_folders)(const std::filesystem::path &folder) = platform::make_folders;
    Native (*open_folder)(const std::filesystem::path &folder) = platform::open_folder;
    int (*sync_folder_at)(const std::filesystem::path &folder,
                          const FileOps &ops) = platform::sync_folder_at;
    Native (*open_fresh)(Native folder, const std::filesystem::path &path,
                         Reason failure) = platform::open_fresh;
    size_t (*write_all)(Native file, const char *bytes, size_t size,
                        int &error) = platform::write_all;
    void (*start_writeback)(Native file, uint64_t offset, size_t size) = platform::start_writeback;
    bool (*seek)(Native file, uint64_t offset) = platform::seek;
    bool (*truncate)(Native file, uint64_t length) = platform::truncate;
    bool (*close_file)(Native file) = platform::close_file;
    void (*close_handle)(Native handle) = platform::close_handle;
    void (*remove_entry)(Native folder, const std::filesystem::path &path) = platform::remove_entry;
    bool (*is_link)(Native folder, const std::filesystem::path &path) = platform::is_link;
    // Bytes the guarded write gathers before it passes them on in one write
    // (at least 1).
    size_t gather = size_t{1} << 20;
};
extern const FileOps kSystemFileOps;

}  // namespace corvane
