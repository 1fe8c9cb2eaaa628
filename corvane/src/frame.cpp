#include "frame.h"

#include "crc32.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane {

unsigned side_threads() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

namespace fs = std::filesystem;

std::string Moment::ddmmyyyy() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", day, month, year);
    return buf;
}

Moment local_clock() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return Moment{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool report_is_readable(const CorvaneReport *report) {
    if (report == nullptr || report->count < 0)
        return false;
    return report->count == 0 || report->lines != nullptr;
}

#if defined(_WIN32)
// Windows opens a device, not a file, for these names whatever extension
// follows ("NUL.txt" is the null device, "COM1.txt" a serial port), so a
// write there would report success without leaving a file. The stem ends at
// the first dot; spaces before it don't count. The superscript digits are
// those of the Western code page.
static bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string upper;
    for (char c : stem)
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        unsigned char last = static_cast<unsigned char>(upper[3]);
        return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
    }
    return false;
}
#endif

bool is_safe_base_name(std::string_view name) {
#if defined(_WIN32)
    if (is_device_name(name))
        return false;
#endif
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

fs::path path_of(std::string_view name) {
#if defined(_WIN32)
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
#else
    return fs::path(std::string(name));
#endif
}

fs::path daily_folder(std::string_view writer_folder, const Moment &moment) {
    fs::path folder = path_of(writer_folder) / moment.ddmmyyyy();
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        fs::create_directories(folder, ec);
    return folder;
}

std::string zero_pad(std::string_view s, size_t width) {
    std::string out;
    if (s.size() < width)
        out.assign(width - s.size(), '0');
    out.append(s);
    return out;
}

std::string zero_pad(int64_t value, size_t width) {
    return zero_pad(std::to_string(value), width);
}

std::string_view cut(std::string_view s, size_t first, size_t last) {
    if (first == 0 || first > s.size() || last < first)
        return {};
    return s.substr(first - 1, last - first + 1);
}

// --- the system's files -----------------------------------------------------
//
// Every file the library writes is opened without following a symbolic link
// and only written when it is a regular file. On POSIX systems the data file
// and the marker are opened relative to their daily folder, itself opened
// without following a link, so no link anywhere below the writer's folder is
// followed. On Windows the daily folder is held open without sharing its
// deletion, which keeps it (and the folders above it) from being renamed or
// replaced while the call writes into it.

namespace {

#if defined(_WIN32)
Native no_handle() {
    return INVALID_HANDLE_VALUE;
}
int last_error() {
    return static_cast<int>(GetLastError());
}
#else
Native no_handle() {
    return -1;
}
int last_error() {
    return errno;
}
bool is_link_error(int error) {
    return error == ELOOP;
}
#endif

void close_native(Native handle) {
#if defined(_WIN32)
    CloseHandle(handle);
#else
    ::close(handle);
#endif
}

int system_sync(Native handle, const fs::path &) {
#if defined(_WIN32)
    return FlushFileBuffers(handle) ? 0 : last_error();
#else
    return ::fsync(handle) == 0 ? 0 : errno;
#endif
}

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
Native open_fresh(Native folder, const fs::path &path, Reason failure) {
    const auto not_regular = [&](int error) {
        return WriteFailure(path.string() + " is a link or no regular file", Reason::file_link,
                            error);
    };
    // A file that appears under the name between its removal and the
    // creation is removed in turn, a few times; then the call gives up.
    constexpr int kTries = 4;
#if defined(_WIN32)
    (void)folder;
    for (int attempt = 1;; ++attempt) {
        // The file there, opened as it was always opened for writing (a
        // read-only file or a folder fails here as before), checked and then
        // deleted through its handle.
        HANDLE old = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (old != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(old, &info) || GetFileType(old) != FILE_TYPE_DISK ||
                (info.dwFileAttributes &
                 (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
                CloseHandle(old);
                throw not_regular(0);
            }
            FILE_DISPOSITION_INFO dispose{};
            dispose.DeleteFile = TRUE;
            const bool deleted =
                SetFileInformationByHandle(old, FileDispositionInfo, &dispose, sizeof dispose) != 0;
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
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
                0) {
            CloseHandle(h);
            throw not_regular(0);
        }
        return h;
    }
#else
    const fs::path leaf = path.filename();
    const bool relative = folder >= 0;
    const char *name = relative ? leaf.c_str() : path.c_str();
    const int at = relative ? folder : AT_FDCWD;
    for (int attempt = 1;; ++attempt) {
        bool replaced = false;
        mode_t mode = 0;
        struct stat st;
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode))
                throw not_regular(S_ISLNK(st.st_mode) ? ELOOP
                                  : S_ISDIR(st.st_mode) ? EISDIR
                                                        : ENXIO);
            if (::faccessat(at, name, W_OK, AT_EACCESS) != 0)
                throw WriteFailure("can't open " + path.string(), failure, errno);
            if (::unlinkat(at, name, 0) != 0 && errno != ENOENT)
                throw WriteFailure("can't replace " + path.string(), failure, errno);
            replaced = true;
            mode = st.st_mode & 0777;
        } else if (errno != ENOENT) {
            throw WriteFailure("can't open " + path.string(), failure, errno);
        }
        const int fd =
            ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            if (error == EEXIST && attempt < kTries)
                continue;
            if (is_link_error(error) || error == EISDIR)
                throw not_regular(error);
            throw WriteFailure("can't open " + path.string(), failure, error);
        }
        if (replaced)
            (void)::fchmod(fd, mode);  // on a file just made by this call
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw not_regular(0);
        }
        return fd;
    }
#endif
}

// Writes size bytes; returns how many reached the file (fewer on failure,
// with the error in error).
size_t write_native(Native file, const char *bytes, size_t size, int &error) {
    size_t done = 0;
    while (done < size) {
#if defined(_WIN32)
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - done, size_t{1} << 30));
        DWORD n = 0;
        if (!WriteFile(file, bytes + done, piece, &n, nullptr) || n == 0) {
            error = n == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : last_error();
            return done;
        }
#else
        const ssize_t n =
            ::write(file, bytes + done, std::min<size_t>(size - done, size_t{1} << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n == 0 ? ENOSPC : errno;
            return done;
        }
#endif
        done += static_cast<size_t>(n);
    }
    return done;
}

// Lets the system start writing size bytes at offset of an open file to
// stable storage now, while the rest of the file is still being formed, so
// that the flush at the close has less left to wait for. Only a hint: the
// flush at the close stays what makes the file durable and reports a failure.
void start_writeback(Native file, uint64_t offset, size_t size) {
#if defined(__linux__)
    if (size != 0)  // 0 would mean: up to the end of the file
        ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)size;
#endif
}

// Moves an open file's position to offset from its start.
bool seek(Native file, uint64_t offset) {
#if defined(_WIN32)
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
#else
    return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
}

// The daily folder, opened without following a link. Throws WriteFailure:
// folder_link where it is a link (or, on Windows, any reparse point) or no
// folder, folder where it can't be opened.
Native open_folder(const fs::path &folder) {
#if defined(_WIN32)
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
#else
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        if (is_link_error(error) || (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            throw WriteFailure(folder.string() + " is a link", Reason::folder_link, error);
        throw WriteFailure("can't open " + folder.string(), Reason::folder, error);
    }
    return fd;
#endif
}

// Removes the file at leaf in folder (path names it whole): the file itself
// where it is a link, an empty folder too; nothing where it is missing.
// Windows removes a read-only file as POSIX systems do.
void remove_entry(Native folder, const fs::path &path) {
#if defined(_WIN32)
    (void)folder;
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
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    ok = ok && SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
    const int error = ok ? 0 : last_error();
    CloseHandle(h);
    if (!ok)
        throw WriteFailure("can't remove " + path.string(), Reason::old_marker, error);
#else
    const fs::path leaf = path.filename();
    if (::unlinkat(folder, leaf.c_str(), 0) == 0 || errno == ENOENT)
        return;
    if (errno == EISDIR && ::unlinkat(folder, leaf.c_str(), AT_REMOVEDIR) == 0)
        return;
    throw WriteFailure("can't remove " + path.string(), Reason::old_marker, errno);
#endif
}

// True when the entry at path (leaf in folder) is a symbolic link (on
// Windows, any reparse point); false when it is anything else or missing.
bool is_link(Native folder, const fs::path &path) {
#if defined(_WIN32)
    (void)folder;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    struct stat st;
    return ::fstatat(folder, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
#endif
}

}  // namespace

const FileOps kSystemFileOps{system_sync};

GuardedFile::GuardedFile(Output &output)
    : file_(no_handle()), path_(output.data()), ops_(&output.ops()) {
    open(output.folder(), output.data());
}

GuardedFile::GuardedFile(const fs::path &path, const FileOps &ops)
    : file_(no_handle()), path_(path), ops_(&ops) {
    open(no_handle(), path);
}

void GuardedFile::open(Native folder, const fs::path &path) {
    buffer_.reset(new char[kBlock]);
    file_ = open_fresh(folder, path, Reason::create);
    open_ = true;
}

GuardedFile::~GuardedFile() {
    if (open_) {
        // Left early: what was formed still reaches the file, as far as it can.
        int error = 0;
        if (used_ != 0)
            write_native(file_, buffer_.get(), used_, error);
        close_native(file_);
    }
}

void GuardedFile::put(const char *bytes, size_t size) {
    int error = 0;
    const size_t n = write_native(file_, bytes, size, error);
    written_ += n;
    if (n != size)
        throw WriteFailure("write failed", Reason::write, error);
}

void GuardedFile::flush() {
    if (used_ == 0)
        return;
    const size_t size = used_;
    used_ = 0;
    put(buffer_.get(), size);
}

void GuardedFile::write_through(std::string_view bytes) {
    flush();
    // What reached the file since the last time (the full buffer, a long
    // piece written at once) goes to the disk while the rest is formed.
    start_writeback(file_, handed_, static_cast<size_t>(written_ - handed_));
    handed_ = written_;
    if (bytes.size() >= kBlock) {
        put(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
}

void GuardedFile::write_at(uint64_t offset, std::string_view bytes) {
    if (offset > size() || bytes.size() > size() - offset)
        throw WriteFailure("write past the end of " + path_.string(), Reason::write);
    flush();
    int error = 0;
    if (!seek(file_, offset))
        throw WriteFailure("can't seek in " + path_.string(), Reason::write, last_error());
    if (write_native(file_, bytes.data(), bytes.size(), error) != bytes.size())
        throw WriteFailure("write failed", Reason::write, error);
    if (!seek(file_, written_))
        throw WriteFailure("can't seek in " + path_.string(), Reason::write, last_error());
}

void GuardedFile::close() {
    flush();
    if (const int error = ops_->sync(file_, path_))
        throw WriteFailure("can't flush " + path_.string(), Reason::flush, error);
    open_ = false;
#if defined(_WIN32)
    const bool closed = CloseHandle(file_) != 0;
#else
    const bool closed = ::close(file_) == 0 || errno == EINTR;
#endif
    if (!closed)
        throw WriteFailure("can't close " + path_.string(), Reason::close, last_error());
}

Output::Output(const Context &context, const FileKind &kind) noexcept
    : moment_(context.clock()), ops_(context.ops), kind_(kind), folder_(no_handle()) {}

Output::~Output() {
    if (folder_open_)
        close_native(folder_);
}

void Output::fail(Reason reason, int error, std::string detail) noexcept {
    result_.code = 1;
    result_.reason = reason;
    result_.error = error;
    result_.detail = std::move(detail);
}

int Output::folder_sync() {
#if defined(_WIN32)
    // A folder handle can't be flushed without write access to the folder
    // itself; NTFS keeps the folder's entries in its journal.
    return 0;
#else
    return ops_->sync(folder_, folder_path_);
#endif
}

void Output::sync_folder() {
    if (const int error = folder_sync())
        throw WriteFailure("can't flush " + folder_path_.string(), Reason::flush, error);
}

bool Output::begin(const std::string &base) {
    const fs::path writer = path_of(kind_.folder);
    folder_path_ = writer / moment_.ddmmyyyy();
    if (!is_safe_base_name(base)) {
        // Told with the name it would have had; nothing is touched.
        std::string name = folder_path_.string();
        name.append(1, static_cast<char>(fs::path::preferred_separator)).append(base);
        result_.data = fs::path(name + std::string(kind_.extension));
        fail(Reason::unsafe_name, 0, base);
        return false;
    }
    result_.data = folder_path_ / path_of(base + std::string(kind_.extension));
    if (kind_.marker)
        result_.marker = folder_path_ / path_of(base + ".ok");

    // The daily folder, made where missing; a folder made is recorded in the
    // one above it, which is flushed for it (the writer's folder, and the
    // current directory when that was made too).
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(folder_path_, ec)))
        throw WriteFailure(folder_path_.string() + " is a link", Reason::folder_link);
    if (!fs::is_directory(folder_path_, ec)) {
        const bool writer_there = fs::is_directory(writer, ec);
        fs::create_directories(folder_path_, ec);
        if (ec)
            throw WriteFailure("can't make " + folder_path_.string(), Reason::folder, ec.value());
#if !defined(_WIN32)
        for (const fs::path &made : {writer, fs::path(".")}) {
            const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int error = fd < 0 ? errno : ops_->sync(fd, made);
            if (fd >= 0)
                ::close(fd);
            if (error != 0)
                throw WriteFailure("can't flush " + made.string(), Reason::flush, error);
            if (writer_there)
                break;
        }
#else
        (void)writer_there;
#endif
    }
    folder_ = open_folder(folder_path_);
    folder_open_ = true;
    // A link under the data file's or the marker's name: refused before
    // anything changes. (Each file is opened without following a link all
    // the same, in case one appears later.)
    for (const fs::path *file : {&result_.data, &result_.marker}) {
        if (!file->empty() && is_link(folder_, *file))
            throw WriteFailure(file->string() + " is a symbolic link", Reason::file_link);
    }
    if (kind_.marker)
        remove_entry(folder_, result_.marker);
    return true;
}

void Output::finish(int32_t code) {
    // The data file was flushed as it closed; now its entry in the folder.
    sync_folder();
    if (kind_.marker) {
        const Native marker = open_fresh(folder_, result_.marker, Reason::marker);
        int error = ops_->sync(marker, result_.marker);
        close_native(marker);
        if (error == 0)
            error = folder_sync();
        if (error != 0) {
            // A marker that may not last is no marker: taken away again.
            try {
                remove_entry(folder_, result_.marker);
            } catch (const WriteFailure &) {
            }
            throw WriteFailure("can't flush " + result_.marker.string(), Reason::flush, error);
        }
    }
    result_.code = code;
    result_.reason = Reason::none;
}

std::string reason_text(const Result &result) {
    const std::string system =
        result.error != 0 ? std::system_category().message(result.error) : std::string();
    auto with_system = [&](std::string text) {
        return system.empty() ? text : text + ": " + system;
    };
    switch (result.reason) {
        case Reason::none:
            return "written";
        case Reason::bad_list:
            return "the report list can't be read";
        case Reason::unsafe_name:
            return "the file name '" + result.detail +
                   "' holds a character that file names can't (/ \\ : * ? \" < > | or a control "
                   "character) or names a device: nothing was written";
        case Reason::folder:
            return with_system("the daily folder " + result.data.parent_path().string() +
                               " could not be made");
        case Reason::folder_link:
            return "the daily folder " + result.data.parent_path().string() +
                   " is a symbolic link or no folder: nothing was written";
        case Reason::file_link:
            return result.detail + ": nothing was written there";
        case Reason::old_marker:
            return with_system("the earlier marker " + result.marker.string() +
                               " could not be removed");
        case Reason::create:
            return with_system("the data file could not be created");
        case Reason::write:
#if defined(_WIN32)
            if (result.error == ERROR_DISK_FULL || result.error == ERROR_HANDLE_DISK_FULL)
#else
            if (result.error == ENOSPC || result.error == EDQUOT)
#endif
                return with_system("the disk is full");
            return with_system("writing the data file failed");
        case Reason::flush:
            return with_system("the data could not be flushed to the disk");
        case Reason::close:
            return with_system("closing the data file failed");
        case Reason::record:
            return "a record's amount could not be read (" + result.detail +
                   "; the data file is left empty)";
        case Reason::crc:
            return "the data file could not be read back for its check value";
        case Reason::marker:
            return with_system("the marker could not be created");
        case Reason::other:
            break;
    }
    return result.detail.empty() ? "an unexpected failure" : result.detail;
}

bool CrcMyFile(const fs::path &file, uint32_t &crc) {
#if defined(_WIN32)
    std::FILE *f = _wfopen(file.c_str(), L"rb");
#else
    // Read without following a link, as it was written.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::FILE *f = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (f == nullptr && fd >= 0)
        ::close(fd);
#endif
    if (f == nullptr)
        return false;
    std::setvbuf(f, nullptr, _IONBF, 0);
    Crc32 value;
    const std::unique_ptr<char[]> block(new char[kCrcBlock]);
    size_t n;
    do {
        n = std::fread(block.get(), 1, kCrcBlock, f);
        value.update(block.get(), n);
    } while (n == kCrcBlock);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (ok)
        crc = value.value();
    return ok;
}

}  // namespace corvane
