// The platform layer on Windows. Paths go to the wide-character functions:
// the folder as the path holds it, the 8-bit names through the system's ANSI
// code page, the way an 8-bit Windows program's names reach the file system.
#include "platform_windows.h"  // first: it defines what the system headers read

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace gatetally::platform {

namespace fs = std::filesystem;

using namespace windows;

// The path is kept beside the handle because deletion goes by name, after the handle is closed.
struct NewFiles::Open {
    Open(std::wstring path, HANDLE handle) : path(std::move(path)), file(handle) {}
    std::wstring path;
    Handle file;
};

NewFiles::NewFiles(const Folder &folder) : folder_(folder) {}

// Removes whatever files_ still lists. A successful flush() empties the list, so files that were
// never flushed do not outlive the object, even when an exception unwinds.
NewFiles::~NewFiles() {
    abandon();
}

// Each file is closed before its deletion: it was opened with share mode 0, so DeleteFileW would
// be refused while the handle is open. Handles that flush() has already closed are skipped. A
// failed deletion is ignored, and the remaining files are still tried.
void NewFiles::abandon() noexcept {
    for (auto &open : files_) {
        if (open->file.valid())
            open->file.close_now();
        ::DeleteFileW(open->path.c_str());
    }
    files_.clear();
}

// All or nothing across calls: a failure here removes this file and also every file added earlier
// that is still listed.
void NewFiles::add(const std::string &name, std::string_view content) {
    const std::wstring path = join(folder_, name);
    // The error code comes in as an argument, read before abandon() makes system calls that can
    // overwrite it. fail() throws, so nothing after a call to this lambda runs.
    auto abandon_all = [&](const std::string &what, DWORD error) {
        abandon();
        fail(what, path, error);
    };
    // CREATE_NEW fails when the name is taken; no one else may open the file
    // while it is being written.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    // The new file is not in files_ yet, so a file that already stood under this name is not
    // deleted by the clean-up.
    if (handle == INVALID_HANDLE_VALUE)
        abandon_all("create", ::GetLastError());
    // The list owns the handle from here on; `handle` below is a borrowed copy and must not be
    // closed.
    files_.push_back(std::make_unique<Open>(path, handle));
    std::size_t done = 0;
    while (done < content.size()) {
        // WriteFile takes a 32-bit count, so long content goes in pieces of at most 1 GiB: 2.5 GiB
        // is asked for as 1, 1 and 0.5 when each write is complete.
        const DWORD piece =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, content.data() + done, piece, &written, nullptr))
            abandon_all("write", ::GetLastError());
        // A write that succeeds with no bytes would repeat this loop forever. Reporting it as a
        // full disk makes fail() throw NoRoom.
        if (written == 0)
            abandon_all("write", ERROR_DISK_FULL);
        done += written;
    }
}

// Flushes every file first and closes them afterwards. One error in either pass removes the whole
// set, including files that were already flushed and closed.
void NewFiles::flush() {
    // Side by side: the disk takes flushes together in far less time than
    // one after another.
    constexpr std::size_t kFlushers = 8;
    // One slot per file, starting at 0 for success. No two threads write the same slot, so no lock
    // is needed.
    std::vector<DWORD> errors(files_.size());
    {
        std::vector<std::thread> flushers;
        const std::size_t threads = std::min(files_.size(), kFlushers);
        // Thread t takes every `threads`-th file from t on: with 10 files and 8 threads, thread 0
        // flushes files 0 and 8, thread 1 files 1 and 9, the others one each. Without files no
        // thread starts.
        for (std::size_t t = 0; t < threads; ++t)
            flushers.emplace_back([&, t] {
                for (std::size_t i = t; i < files_.size(); i += threads)
                    if (!::FlushFileBuffers(files_[i]->file.get()))
                        errors[i] = ::GetLastError();
            });
        // The errors may be read, and files_ changed, only once all threads have ended.
        for (auto &flusher : flushers)
            flusher.join();
    }
    // The error reported is the one with the lowest index, not the earliest in time. A file whose
    // flush failed is left open here for abandon() to close.
    for (std::size_t i = 0; i < files_.size(); ++i) {
        DWORD error = errors[i];
        const char *what = "flush";
        if (error == 0) {
            error = files_[i]->file.close_now();
            what = "close";
        }
        if (error != 0) {
            failed_ = i;
            // Copied because abandon() destroys the entry that holds the path.
            const std::wstring path = files_[i]->path;
            abandon();
            fail(what, path, error);
        }
    }
    files_.clear();  // all flushed and closed: they stay
}

// True when `to` now names the file, false when that name was taken. After a link `from` still
// exists; after the fallback move it is gone, so callers must accept both.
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
        // The name may have been taken between the two attempts, so the move's own error is tested
        // again.
        error = ::GetLastError();
        if (name_taken(error))
            return false;
    }
    fail("give " + shown(source) + " the name", target, error);
}

// Unlike link_without_replacing(), success always leaves `from` gone. The write-through flag holds
// the return back until the move is on disk.
bool rename_without_replacing(const Folder &folder, const std::string &from,
                              const std::string &to) {
    const std::wstring source = join(folder, from);
    const std::wstring target = join(folder, to);
    // Without MOVEFILE_REPLACE_EXISTING an existing name is refused.
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = ::GetLastError();
    if (name_taken(error))
        return false;
    fail("give " + shown(source) + " the name", target, error);
}

// False means that nothing stood under the name, so removing twice is harmless; other failures
// throw.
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

// Only a missing file gives nullopt. A file of exactly `limit` bytes is accepted, one byte more
// throws.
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
    // The open handle is examined rather than the name, so the file checked is the one read even
    // if the name changes hands.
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
        if (bytes.size() > limit)
            throw std::runtime_error(shown(path) + " is larger than " + std::to_string(limit) +
                                     " bytes");
    }
    return bytes;
}

// Reports system errors in the result instead of throwing as read_whole_file() does; a missing
// file counts as unreadable.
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
    // Tested before opening, since CreateFileW refuses a folder without FILE_FLAG_BACKUP_SEMANTICS
    // and the answer would be a mere access error.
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
    // An oversized file is turned away before any of it is read, with its full size reported.
    if (static_cast<std::uintmax_t>(size.QuadPart) > limit) {
        result.found = SmallFile::Found::too_large;
        result.size = static_cast<std::uintmax_t>(size.QuadPart);
        return result;
    }
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            result.bytes.clear();
            return unreadable(::GetLastError());
        }
        if (n == 0)
            break;
        result.bytes.append(buffer, n);
        // Others may write while this reads, so the file can outgrow the size found above. The
        // size given here is only what was read so far.
        if (result.bytes.size() > limit) {
            result.found = SmallFile::Found::too_large;
            result.size = result.bytes.size();
            result.bytes.clear();
            return result;
        }
    }
    return result;
}

std::optional<unsigned> permissions_open_to_others(const std::filesystem::path &) {
    return std::nullopt;
}

// Gives two digits per byte. Each rand_s value supplies up to four bytes, lowest first: 0x1234abcd
// becomes "cdab3412". For 6 bytes the second value fills the last 4 digits and its rest is
// dropped.
std::string random_hex(std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    while (text.size() < 2 * bytes) {
        unsigned int value = 0;
        if (rand_s(&value) != 0)
            throw std::runtime_error("cannot read random bytes from the system");
        for (int i = 0; i < 4 && text.size() < 2 * bytes; ++i, value >>= 8) {
            text.push_back(digits[(value >> 4) & 15]);
            text.push_back(digits[value & 15]);
        }
    }
    return text;
}

// Both numbers come from one reading of the clock, so they cannot straddle the turn of an hour.
HourMinute local_hour_minute() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wHour, now.wMinute};
}

// Files still listed in a NewFiles stay on disk, as its destructor does not run.
void end_process_now() {
    // As a kill from outside: no destructor, atexit handler or stream flush.
    ::TerminateProcess(::GetCurrentProcess(), 137);
    ::ExitProcess(137);
}

}  // namespace gatetally::platform
