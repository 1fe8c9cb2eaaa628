// The platform layer on Windows. Paths go to the wide-character functions:
// the folder as the path holds it, the 8-bit names through the system's ANSI
// code page, the way an 8-bit Windows program's names reach the file system.
// rand_s, the system's random source.
#define _CRT_RAND_S
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "platform.h"

namespace gatetally::platform {

namespace fs = std::filesystem;

namespace {

// A name's bytes as the system's ANSI code page reads them; an error for
// bytes that the code page does not define.
std::wstring widen(std::string_view text) {
    // An empty name returns early because MultiByteToWideChar treats a size of 0 as an error,
    // which would otherwise end in the exception below.
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    // The first call only measures and the second converts. The size is passed explicitly, so the
    // length counts no terminating null and the string holds just the name. MB_ERR_INVALID_CHARS
    // makes undefined bytes fail instead of turning into a substitute character, which would name
    // a different file.
    const int length =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (length == 0 || ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size,
                                             wide.data(), length) != length)
        throw std::runtime_error("cannot use the name " + std::string(text) +
                                 " on this system: its code page has no such characters");
    return wide;
}

// The 8-bit form of a wide name; nullopt when it does not come back to the
// same name (such a name was never made by the tool). Checked by the round
// trip rather than by flags, which the UTF-8 code page does not take.
std::optional<std::string> narrow(std::wstring_view wide) {
    // WideCharToMultiByte also fails on a size of 0, so an empty name is answered here, apart from
    // the failures that give nullopt.
    if (wide.empty())
        return std::string();
    const int size = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length == 0)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    if (::WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), length, nullptr,
                              nullptr) != length)
        return std::nullopt;
    try {
        // Flags of 0 let the conversion replace characters that the code page lacks. Under code
        // page 1252, for example, a Chinese character becomes "?", which widens back to "?" and
        // not to the original, so the name is refused. Otherwise a listing could return a name
        // that opens another file or none.
        if (widen(text) != wide)
            return std::nullopt;
    } catch (const std::runtime_error &) {
        // widen throws when the converted bytes are not valid in the code page; for the caller
        // that is one more name without an 8-bit form, not an error.
        return std::nullopt;
    }
    return text;
}

// A path as an operator reads it in a message.
std::string shown(const std::wstring &path) {
    // Unlike narrow, this accepts substitute characters and never throws over them: the text goes
    // only into messages, and a failure here would hide the error being reported. Do not use the
    // result to open a file.
    std::string text;
    if (!path.empty()) {
        const int size = static_cast<int>(path.size());
        const int length =
            ::WideCharToMultiByte(CP_ACP, 0, path.data(), size, nullptr, 0, nullptr, nullptr);
        // The string is filled with "?" first, so a conversion that fails after the measuring
        // still leaves something visible in the message.
        text.assign(static_cast<std::size_t>(length), '?');
        ::WideCharToMultiByte(CP_ACP, 0, path.data(), size, text.data(), length, nullptr, nullptr);
    }
    return text;
}

// The folder's path with backslashes as separators. An empty path becomes ".", the current folder,
// so the result always has a last character; join and names_ending_with rely on that when they
// call back() on it.
std::wstring folder_text(const fs::path &folder) {
    // make_preferred changes the path in place, so it works on a copy.
    std::wstring text = fs::path(folder).make_preferred().wstring();
    if (text.empty())
        text = L".";
    return text;
}

// The full path of a name in the folder. A separator is added only where none stands: "reports"
// and "a.txt" give "reports\a.txt", while a path such as "C:\" keeps its single backslash. Throws
// through widen when the name has bytes that the code page does not define.
std::wstring join(const Folder &folder, const std::string &name) {
    std::wstring text = folder_text(folder.path());
    if (text.back() != L'\\' && text.back() != L'/')
        text += L'\\';
    return text + widen(name);
}

// The system's own text for an error code, followed by the number. The trailing full stop and line
// break are cut so that the number can follow: for code 5, "Access is denied." with its line end
// becomes "Access is denied (5)". A code without a text gives "system error" and the number.
std::string reason(DWORD error) {
    char *buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the pointer argument, hence the cast; the buffer then has to be released with
    // LocalFree. IGNORE_INSERTS keeps placeholders in a message from reading arguments that were
    // not passed.
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
    std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : "";
    if (buffer != nullptr)
        ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "system error";
    return text + " (" + std::to_string(error) + ")";
}

// Throws the error with the action, the path and the system's reason. The code is a parameter, not
// read here, because calls made in between can change GetLastError. Being noreturn, it lets
// functions with a result end in a call to it.
[[noreturn]] void fail(const std::string &what, const std::wstring &path, DWORD error) {
    throw std::runtime_error("cannot " + what + " " + shown(path) + ": " + reason(error));
}

// A missing folder on the way to the file counts as absence too, not only a missing file.
bool not_there(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The two codes by which creating, linking or moving onto an existing name can fail.
bool name_taken(DWORD error) {
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

// A handle that is closed when it goes out of scope.
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid())
            ::CloseHandle(handle_);
    }
    // Not copyable, since two copies would close the same handle twice, and by then the number
    // could belong to another open file.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    // Both values are tested because Windows functions differ in how they report failure:
    // CreateFileW returns INVALID_HANDLE_VALUE, others return null.
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    // Closes now; the error of CloseHandle, 0 when it succeeded.
    DWORD close_now() {
        const BOOL closed = ::CloseHandle(handle_);
        // Forgetting the handle, even after a failed close, keeps the destructor from closing it
        // again. The assignment makes no system call, so GetLastError still holds CloseHandle's
        // error.
        handle_ = INVALID_HANDLE_VALUE;
        return closed ? 0 : ::GetLastError();
    }

  private:
    HANDLE handle_;
};

}  // namespace

// What a Folder keeps while it exists: the path as given, the open handle that pins the folder,
// and the identity read when it was opened, which still_at_path compares with later.
struct Folder::Held {
    fs::path path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info{};
    ~Held() {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};

namespace {

// Opens the folder at `path`; `share` says what others may do meanwhile.
HANDLE open_folder(const std::wstring &path, DWORD share, BY_HANDLE_FILE_INFORMATION &info) {
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS. On failure the caller gets
    // INVALID_HANDLE_VALUE and finds the cause in GetLastError.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, share,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    // Something that opens but is not a folder is refused. The handle is closed before
    // SetLastError, since CloseHandle could overwrite the code meant for the caller.
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::CloseHandle(handle);
        ::SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

Folder::Folder(const fs::path &path) {
    auto held = std::make_shared<Held>();
    held->path = path;
    const std::wstring text = folder_text(path);
    // Others may read and write in it, but not move or remove it while it
    // is held.
    held->handle = open_folder(text, FILE_SHARE_READ | FILE_SHARE_WRITE, held->info);
    // When this throws, the handle is INVALID_HANDLE_VALUE, so Held's destructor closes nothing.
    // held_ is set only after success, so a constructed Folder always has an open handle.
    if (held->handle == INVALID_HANDLE_VALUE)
        fail("open the folder", text, ::GetLastError());
    held_ = std::move(held);
}

Folder::~Folder() = default;

const fs::path &Folder::path() const {
    return held_->path;
}

// Opens whatever stands at the path now and compares volume serial number and file index with
// those read at the start, so a different folder under the same name is noticed. The held handle
// keeps the original folder in existence, so its index is not given to another meanwhile. A path
// that no longer opens as a folder gives false, not an error.
bool Folder::still_at_path() const {
    BY_HANDLE_FILE_INFORMATION info{};
    Handle now(open_folder(folder_text(held_->path),
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, info));
    return now.valid() && info.dwVolumeSerialNumber == held_->info.dwVolumeSerialNumber &&
           info.nFileIndexHigh == held_->info.nFileIndexHigh &&
           info.nFileIndexLow == held_->info.nFileIndexLow;
}

// Tells what has the name without opening it. The attributes are those of the entry itself, so a
// symbolic link counts as other even when it leads to a regular file. Only absence gives none; any
// other failure, such as denied access, throws, so that it is not mistaken for a free name.
Entry entry_at(const Folder &folder, const std::string &name) {
    const std::wstring path = join(folder, name);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (not_there(error))
            return Entry::none;
        fail("look at", path, error);
    }
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0
               ? Entry::other
               : Entry::regular_file;
}

// Creates the file, writes all of it and flushes it to disk before returning. Any failure after
// the creation removes the file again and throws, so a partial file is not knowingly left. The
// entry in the folder is a separate matter, for flush_folder. Empty content gives an empty file.
void write_new_durable(const Folder &folder, const std::string &name, std::string_view content) {
    const std::wstring path = join(folder, name);
    // CREATE_NEW fails when the name is taken; no one else may open the file
    // while it is being written.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        fail("create", path, ::GetLastError());
    // The error code arrives as an argument, read before the close and the delete can change it.
    // The file has to be closed first: it was opened without sharing, so DeleteFileW would fail
    // while the handle is open.
    auto abandon = [&](const std::string &what, DWORD error) {
        if (file.valid())
            file.close_now();
        ::DeleteFileW(path.c_str());
        fail(what, path, error);
    };
    std::size_t done = 0;
    // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5 GiB. The position advances by what was actually written, so a
    // short write is continued from where it stopped.
    while (done < content.size()) {
        const DWORD piece =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), content.data() + done, piece, &written, nullptr))
            abandon("write", ::GetLastError());
        // A successful write of nothing would repeat this loop forever, so it is treated as a full
        // disk.
        if (written == 0)
            abandon("write", ERROR_DISK_FULL);
        done += written;
    }
    if (!::FlushFileBuffers(file.get()))
        abandon("flush", ::GetLastError());
    // Closing can report an error of its own, which the destructor would swallow, so the file is
    // closed here and the result checked.
    if (DWORD error = file.close_now(); error != 0)
        abandon("close", error);
}

// Returns true once the file has the new name, and false when that name exists already, even if it
// is a second name of this same file; other failures throw. After a hard link both names stand,
// while after the fallback move the old one is gone, so a caller must cope with either.
bool link_without_replacing(const Folder &folder, const std::string &from, const std::string &to) {
    const std::wstring source = join(folder, from);
    const std::wstring target = join(folder, to);
    if (::CreateHardLinkW(target.c_str(), source.c_str(), nullptr))
        return true;
    DWORD error = ::GetLastError();
    if (name_taken(error))
        return false;
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_TOO_MANY_LINKS) {
        // A file system without second names (FAT, some shares): move it,
        // still never replacing (no MOVEFILE_REPLACE_EXISTING).
        if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
            return true;
        error = ::GetLastError();
        if (name_taken(error))
            return false;
    }
    fail("give " + shown(source) + " the name", target, error);
}

void flush_folder(const Folder &folder) {
    const std::wstring path = folder_text(folder.path());
    // A folder opens as a handle only with FILE_FLAG_BACKUP_SEMANTICS; its
    // buffers flush only through a handle with write access.
    Handle dir(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.valid()) {
        // Kept at once, because the attribute query that follows can replace the last error.
        const DWORD error = ::GetLastError();
        // A folder that can't be written to has no new entries of ours.
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) &&
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return;
        fail("open the folder", path, error);
    }
    if (::GetFileType(dir.get()) != FILE_TYPE_DISK)
        fail("open the folder", path, ERROR_DIRECTORY);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.get(), &info))
        fail("open the folder", path, ::GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        fail("open the folder", path, ERROR_DIRECTORY);
    if (!::FlushFileBuffers(dir.get())) {
        const DWORD error = ::GetLastError();
        // File systems that don't flush a folder by its handle keep its
        // entries by their own means (NTFS logs them).
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED &&
            error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_PARAMETER)
            fail("flush the folder", path, error);
    }
}

std::vector<std::string> names_ending_with(const Folder &folder, std::string_view suffix) {
    const std::wstring path = folder_text(folder.path());
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        fail("list the folder", path, ::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        fail("list the folder", path, ERROR_DIRECTORY);
    std::wstring pattern = path;
    if (pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // An empty drive root has not even the "." entry, so the search reports no file found;
        // that is an empty list, not a failure.
        if (error == ERROR_FILE_NOT_FOUND)
            return names;
        fail("list the folder", path, error);
    }
    do {
        // Regular files only: no folders, links or devices.
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                       FILE_ATTRIBUTE_DEVICE)) != 0)
            continue;
        // A name without an exact 8-bit form is skipped, since the other functions here could not
        // reach it again. In this do-while loop, continue goes to the condition and so still
        // fetches the next entry.
        std::optional<std::string> name = narrow(entry.cFileName);
        // The length test comes first because substr throws when the start lies past the end. For
        // ".a.pending" (10 bytes) and ".pending" (8), the last 8 bytes from position 2 are
        // compared. Case matters here, though Windows file names usually ignore it.
        if (!name || name->size() < suffix.size() ||
            std::string_view(*name).substr(name->size() - suffix.size()) != suffix)
            continue;
        names.push_back(std::move(*name));
    } while (::FindNextFileW(search, &entry));
    // Read before FindClose, which can change it. FindNextFileW ends the loop both at the end of
    // the list and on an error, and only this code tells them apart; without the check a broken
    // listing would pass for a complete one.
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES)
        fail("list the folder", path, error);
    // The order is by bytes, so capital letters come before small ones, and it does not depend on
    // the file system's own order.
    std::sort(names.begin(), names.end());
    return names;
}

// True when the file was removed, false when it was not there to begin with; anything else throws.
bool remove_file(const Folder &folder, const std::string &name) {
    const std::wstring path = join(folder, name);
    if (::DeleteFileW(path.c_str())) {
        // The name goes when the last handle to the file closes; a removal
        // that the file system refused at that moment may still have been
        // reported as done (seen under Wine on a read-only mount). A file
        // whose removal is pending answers "access denied" here.
        if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            throw std::runtime_error("cannot remove " + shown(path) +
                                     ": it is still there after its removal");
        return true;
    }
    const DWORD error = ::GetLastError();
    if (not_there(error))
        return false;
    fail("remove", path, error);
}

// Absence gives nullopt, while an empty file gives an empty string. The sharing flags let others
// keep the file open for reading, writing or deleting meanwhile.
std::optional<std::string> read_whole_file(const Folder &folder, const std::string &name,
                                           std::size_t limit) {
    const std::wstring path = join(folder, name);
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (not_there(error))
            return std::nullopt;
        fail("open", path, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw std::runtime_error(shown(path) + " is not a regular file");
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
            fail("read", path, ::GetLastError());
        if (n == 0)
            break;
        bytes.append(buffer, n);
        // The limit is checked after each piece, so memory exceeds it by at most one buffer. With
        // a limit of 100000, a first read of 65536 bytes passes and a full second one makes
        // 131072, which throws. A file of exactly the limit is accepted.
        if (bytes.size() > limit)
            throw std::runtime_error(shown(path) + " is larger than " + std::to_string(limit) +
                                     " bytes");
    }
    return bytes;
}

// Reads a file given by its own path, not by a name in a Folder, and reports file problems in the
// result instead of throwing. A missing file is unreadable, with the system's reason. On success,
// found keeps the value that SmallFile starts with.
SmallFile read_small_regular_file(const fs::path &path, std::size_t limit) {
    SmallFile result;
    auto unreadable = [&](DWORD error) {
        result.found = SmallFile::Found::unreadable;
        result.reason = reason(error);
        return result;
    };
    auto not_regular = [&](const char *kind) {
        result.found = SmallFile::Found::not_regular;
        result.kind = kind;
        return result;
    };
    const std::wstring wide = fs::path(path).make_preferred().wstring();
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return unreadable(::GetLastError());
    // Folders and devices are recognised before the open, so they get their own description and
    // not the error that opening them might give.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return not_regular("a folder");
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return not_regular("a device");
    Handle file(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return unreadable(::GetLastError());
    switch (::GetFileType(file.get())) {
        case FILE_TYPE_DISK:
            break;
        case FILE_TYPE_PIPE:
            return not_regular("a pipe");
        case FILE_TYPE_CHAR:
            return not_regular("a device");
        default:
            return not_regular("not a regular file");
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size))
        return unreadable(::GetLastError());
    // A file known to be too large is turned down before anything is read, with its real size for
    // the message.
    if (static_cast<std::uintmax_t>(size.QuadPart) > limit) {
        result.found = SmallFile::Found::too_large;
        result.size = static_cast<std::uintmax_t>(size.QuadPart);
        return result;
    }
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        // A failure halfway drops the bytes read so far, so an unreadable result carries no
        // partial content.
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            result.bytes.clear();
            return unreadable(::GetLastError());
        }
        if (n == 0)
            break;
        result.bytes.append(buffer, n);
        // Counted again because others may write to the file during the read and make it grow past
        // the size checked above. The size reported here is what had been read by then, not the
        // file's full length.
        if (result.bytes.size() > limit) {
            result.found = SmallFile::Found::too_large;
            result.size = result.bytes.size();
            result.bytes.clear();
            return result;
        }
    }
    return result;
}

// No permissions are examined on this platform; nullopt gives the caller no answer, which differs
// from an answer that no one else has access.
std::optional<unsigned> permissions_open_to_others(const std::filesystem::path &) {
    return std::nullopt;
}

// Returns two hexadecimal digits for each byte asked for, and an empty string for 0.
std::string random_hex(std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    while (text.size() < 2 * bytes) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            throw std::runtime_error("cannot read random bytes from the system");
        // Each rand_s value supplies four bytes, lowest first: 0x1234abcd gives "cdab3412". For 16
        // bytes, four values make 32 digits. For 5 bytes the second value gives only one byte and
        // the rest is dropped.
        for (int i = 0; i < 4 && text.size() < 2 * bytes; ++i, value >>= 8) {
            text.push_back(digits[(value >> 4) & 15]);
            text.push_back(digits[value & 15]);
        }
    }
    return text;
}

HourMinute local_hour_minute() {
    // Hour and minute come from one reading of the clock, so they belong together even when the
    // minute changes during the call.
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wHour, now.wMinute};
}

// Data still in the program's own stream buffers is lost. The second call is reached only if the
// first one returns.
void end_process_now() {
    // As a kill from outside: no destructor, atexit handler or stream flush.
    ::TerminateProcess(::GetCurrentProcess(), 137);
    ::ExitProcess(137);
}

}  // namespace gatetally::platform
