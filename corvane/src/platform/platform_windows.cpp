// The system calls of platform.h on Windows: HANDLEs, files opened with
// FILE_FLAG_OPEN_REPARSE_POINT and checked on their handle, deletion through
// the handle, FlushFileBuffers, and 8-bit names read through the ANSI code page.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

int sync_handle(Native handle, const fs::path &) {
    return FlushFileBuffers(handle) ? 0 : platform::last_error();
}

// True when the open handle is a regular file on a disk: no folder, no
// reparse point, no device.
bool is_regular_file(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(h, &info) && GetFileType(h) == FILE_TYPE_DISK &&
           (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// Deletes the file the handle is open on, once the handle is closed.
bool dispose(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
           0;
}

}  // namespace

const FileOps kSystemFileOps{sync_handle};

fs::path path_of(std::string_view name) {
    // As the system's own 8-bit file functions read a name: through the ANSI
    // code page, whatever C locale the calling program has set.
    if (name.empty())
        return fs::path();
    if (name.size() > static_cast<size_t>(INT_MAX))
        throw WriteFailure("name too long", Reason::unsafe_name);
    const int size = static_cast<int>(name.size());
    const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(), size, nullptr, 0);
    if (n <= 0)
        throw WriteFailure("name not in the system code page", Reason::unsafe_name);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(), size, wide.data(), n);
    return fs::path(std::move(wide));
}

namespace platform {

Native no_handle() {
    return INVALID_HANDLE_VALUE;
}

int last_error() {
    return static_cast<int>(GetLastError());
}

std::tm local_time(std::time_t when) {
    std::tm tm{};
    localtime_s(&tm, &when);
    return tm;
}

bool is_disk_full(int error) {
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

void close_handle(Native handle) {
    CloseHandle(handle);
}

bool close_file(Native file) {
    return CloseHandle(file) != 0;
}

Native open_fresh(Native, const fs::path &path, Reason failure) {
    const auto not_regular = [&](int error) {
        return WriteFailure(path.string() + " is a link or no regular file", Reason::file_link,
                            error);
    };
    // A file that appears under the name between its removal and the
    // creation is removed in turn, a few times; then the call gives up.
    constexpr int kTries = 4;
    for (int attempt = 1;; ++attempt) {
        // The file there, opened as it was always opened for writing (a
        // read-only file or a folder fails here as before), checked and then
        // deleted through its handle.
        HANDLE old = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (old != INVALID_HANDLE_VALUE) {
            if (!is_regular_file(old)) {
                CloseHandle(old);
                throw not_regular(0);
            }
            const bool deleted = dispose(old);
            const int error = deleted ? 0 : last_error();
            CloseHandle(old);
            if (!deleted)
                throw WriteFailure("can't replace " + path.string(), failure, error);
        } else if (const int error = last_error();
                   error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throw WriteFailure("can't open " + path.string(), failure, error);
        }
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Something stands under the name again (or its deletion is still
            // pending behind another program's open handle).
            const int error = last_error();
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED) && attempt < kTries)
                continue;
            throw WriteFailure("can't open " + path.string(), failure, error);
        }
        if (!is_regular_file(h)) {
            CloseHandle(h);
            throw not_regular(0);
        }
        return h;
    }
}

size_t write_all(Native file, const char *bytes, size_t size, int &error) {
    size_t done = 0;
    while (done < size) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - done, size_t{1} << 30));
        DWORD n = 0;
        if (!WriteFile(file, bytes + done, piece, &n, nullptr) || n == 0) {
            error = n == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : last_error();
            return done;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

void start_writeback(Native, uint64_t, size_t) {}

bool seek(Native file, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

bool truncate(Native file, uint64_t length) {
    return seek(file, length) && SetEndOfFile(file) != 0;
}

Native open_folder(const fs::path &folder) {
    HANDLE h = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw WriteFailure("can't open " + folder.string(), Reason::folder, last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(h);
        throw WriteFailure(folder.string() + " is a link or no folder", Reason::folder_link);
    }
    return h;
}

int sync_open_folder(Native, const fs::path &, const FileOps &) {
    return 0;
}

int sync_folder_at(const fs::path &, const FileOps &) {
    return 0;
}

void remove_entry(Native, const fs::path &path) {
    HANDLE h =
        CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const int error = last_error();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return;
        throw WriteFailure("can't remove " + path.string(), Reason::old_marker, error);
    }
    FILE_BASIC_INFO basic{};
    bool ok = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
    if (ok && (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ok = SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
    }
    ok = ok && dispose(h);
    const int error = ok ? 0 : last_error();
    CloseHandle(h);
    if (!ok)
        throw WriteFailure("can't remove " + path.string(), Reason::old_marker, error);
}

bool is_link(Native, const fs::path &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace platform

}  // namespace corvane
