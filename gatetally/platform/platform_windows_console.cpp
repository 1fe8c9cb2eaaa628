// The platform layer on Windows: the log file, the console, the log's local
// time and where connection services are looked for.
#include "platform_windows.h"  // first: it defines what the system headers read

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace gatetally::platform {

using namespace windows;

namespace {

// 100-nanosecond ticks of a system time.
long long ticks(const SYSTEMTIME &time) {
    FILETIME file{};
    ::SystemTimeToFileTime(&time, &file);
    return (static_cast<long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);  // NOLINT: the handle is kept as a number
}

}  // namespace

std::string local_log_time() {
    // Both clocks of one moment: the local one's lead over UTC is the offset
    // (whole minutes; a read across a minute's end is rounded back).
    SYSTEMTIME utc{}, local{};
    ::GetSystemTime(&utc);
    ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
    constexpr long long kTicksPerMinute = 600000000LL;
    const long long lead = ticks(local) - ticks(utc);
    long long minutes =
        (lead + (lead >= 0 ? kTicksPerMinute / 2 : -kTicksPerMinute / 2)) / kTicksPerMinute;
    const char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0)
        minutes = -minutes;
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u %c%02lld%02lld", local.wYear,
                  local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, sign,
                  minutes / 60, minutes % 60);
    return text;
}

bool standard_error_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string user_service_file() {
    // The client library's folder: %APPDATA%\postgresql.
    const char *data = std::getenv("APPDATA");
    if (data == nullptr || *data == '\0')
        return {};
    return std::string(data) + "\\postgresql\\.pg_service.conf";
}

std::string system_service_folder() {
    return {};
}

std::string AppendFile::open(const std::string &path, const std::string &shown) {
    std::wstring wide;
    try {
        wide = widen(path);
    } catch (const std::exception &e) {
        return "cannot open the log file " + shown + " to append to it (" + e.what() + ")";
    }
    // A name that is a link or another reparse point is opened as itself, so
    // that it can be refused; FILE_APPEND_DATA alone makes every write an
    // append. Others may read the log while it is written.
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE file = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, kFlags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return "the log file " + shown + " is not a regular file";
        return "cannot open the log file " + shown + " to append to it (" + reason(error) + ")";
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);  // NOLINT: kept as a number
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = ::GetFileInformationByHandle(file, &info) != 0;
    if (got && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        close();
        return "the log file " + shown +
               " is a symbolic link, which is not followed: give the path of the log file "
               "itself";
    }
    if (!got || ::GetFileType(file) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        close();
        return "the log file " + shown + " is not a regular file";
    }
    return {};
}

bool AppendFile::append(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const DWORD piece =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data() + done, piece, &written, nullptr) ||
            written == 0)
            return false;
        done += written;
    }
    return true;
}

bool AppendFile::close() {
    if (handle_ == kClosed)
        return true;
    const BOOL closed = ::CloseHandle(as_handle(handle_));
    handle_ = kClosed;
    return closed != 0;
}

}  // namespace gatetally::platform
