// The platform layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform.h"

namespace gatetally::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what, const fs::path &path, int error) {
    // The errno value comes in as an argument, so a caller that must close or remove something
    // first saves it beforehand, or that cleanup could overwrite the reason reported here.
    const std::string message =
        "cannot " + what + " " + path.string() + ": " + std::strerror(error);
    // A full disk and a used-up quota get a type of their own, so that a caller can catch NoRoom
    // and try again with fewer files; other errors end as a plain runtime_error.
    if (error == ENOSPC || error == EDQUOT)
        throw NoRoom(message);
    throw std::runtime_error(message);
}

// Report files: their owner reads and writes, their group reads, others
// nothing.
constexpr mode_t kReportMode = 0640;

// A descriptor that is closed when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        // A negative number is allowed and means nothing is held: either the open failed, or
        // close_now() has already closed the descriptor.
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    // Closes now; the error of close(2), 0 when it succeeded.
    int close_now() {
        // The descriptor is forgotten even when close reports an error. Linux has released the
        // number by then, and a second close could hit an unrelated file that has since been given
        // the same number.
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

}  // namespace

struct Folder::Held {
    fs::path path;
    // Stays -1 until the open succeeds, so that a Held dropped halfway through the constructor
    // closes nothing it does not own.
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    ~Held() {
        if (fd >= 0)
            ::close(fd);
    }
};

Folder::Folder(const fs::path &path) {
    auto held = std::make_shared<Held>();
    held->path = path;
    // An empty path means the current folder. The path is still stored as given, so messages and
    // path() show the empty one, and still_at_path() makes the same substitution again.
    const fs::path opened = path.empty() ? fs::path(".") : path;
    held->fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held->fd < 0)
        fail("open the folder", path, errno);
    struct stat info {};
    if (::fstat(held->fd, &info) != 0)
        fail("open the folder", path, errno);
    // Device and inode are taken from the open descriptor, not from the path, so they describe the
    // folder really held even if the path is switched in between. still_at_path() and
    // folder_identity() rely on them.
    held->device = info.st_dev;
    held->inode = info.st_ino;
    held_ = std::move(held);
}

// Gives up this object's share; the descriptor is closed when the last copy goes. NewFiles keeps a
// copy, so its folder stays open even if the caller's Folder is gone.
Folder::~Folder() = default;

const fs::path &Folder::path() const {
    return held_->path;
}

// Looks the path up afresh, following links as the constructor did, and compares with the stored
// device and inode. Any failure to look, not just a missing path, counts as false.
bool Folder::still_at_path() const {
    const fs::path path = held_->path.empty() ? fs::path(".") : held_->path;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_dev == held_->device && info.st_ino == held_->inode;
}

namespace {

int dir_of(const Folder &folder) {
    return folder.held().fd;
}

// Opens folder/name for reading without following a link or waiting on a
// FIFO or a device; nullopt (ENOENT) when it is not there. Throws when it is
// not a regular file.
std::optional<int> open_regular(const Folder &folder, const std::string &name) {
    const fs::path path = folder.path() / name;
    // The name is resolved against the held descriptor, so a folder moved meanwhile is still the
    // one read. O_NONBLOCK makes opening a FIFO return at once, and the check of its type below
    // then refuses it.
    const int fd = ::openat(dir_of(folder), name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throw std::runtime_error(path.string() + " is a symbolic link, not a report file");
        fail("open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        fail("open", path, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::runtime_error(path.string() + " is not a regular file");
    }
    // The caller now owns the bare descriptor and must close it; read_whole_file() hands it
    // straight to a Descriptor.
    return fd;
}

// Reads `fd` to its end into `bytes`, stopping once it holds more than
// `limit` bytes; the error of read(2), 0 when there was none.
int read_up_to(int fd, std::size_t limit, std::string &bytes) {
    char buffer[65536];
    // Going on while the size equals the limit is what lets callers tell a file of exactly `limit`
    // bytes from a longer one. With a limit of 100000 and full reads, the size goes 0, 65536,
    // 131072 and the loop stops; the caller sees more than the limit and refuses. At most one
    // buffer beyond the limit is ever held.
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

Entry entry_at(const Folder &folder, const std::string &name) {
    struct stat info {};
    // The link itself is looked at, not its target, so a symbolic link to a regular file is
    // reported as Entry::other, in line with open_regular(), which refuses links.
    if (::fstatat(dir_of(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Entry::none;
        fail("look at", folder.path() / name, errno);
    }
    return S_ISREG(info.st_mode) ? Entry::regular_file : Entry::other;
}

bool same_file(const Folder &folder, const std::string &a, const std::string &b) {
    struct stat first {
    }, second{};
    auto look = [&](const std::string &name, struct stat &info) {
        if (::fstatat(dir_of(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return S_ISREG(info.st_mode);
        if (errno == ENOENT)
            return false;
        fail("look at", folder.path() / name, errno);
    };
    // An inode number is unique just within one device, so both must match. The second name is not
    // looked at when the first is missing or not a regular file.
    return look(a, first) && look(b, second) && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// The descriptor closes itself, but the name on disk does not go with it: removing the file is the
// work of abandon().
struct NewFiles::Open {
    Open(const std::string &name, int fd) : name(name), file(fd) {}
    std::string name;
    Descriptor file;
};

NewFiles::NewFiles(const Folder &folder) : folder_(folder) {}

// After a successful flush() the list is empty and nothing is removed; otherwise the files still
// listed are taken away.
NewFiles::~NewFiles() {
    abandon();
}

void NewFiles::abandon() noexcept {
    for (auto &open : files_) {
        // Files that flush() has already closed have no descriptor left but are still removed by
        // name, so that a failed set leaves no part of itself behind.
        if (open->file.get() >= 0)
            open->file.close_now();
        ::unlinkat(dir_of(folder_), open->name.c_str(), 0);
    }
    files_.clear();
}

void NewFiles::add(const std::string &name, std::string_view content) {
    const fs::path path = folder_.path() / name;
    auto abandon_all = [&](const std::string &what, int error) {
        // The whole set is given up, not just this file. The error was passed by value before the
        // cleanup, so the exception names the step that failed.
        abandon();
        fail(what, path, error);
    };
    // O_EXCL makes an existing name, even a dangling link, an error. The file is listed only after
    // it was created here, so abandon() can't remove one that already stood under that name.
    const int fd = ::openat(dir_of(folder_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            kReportMode);
    if (fd < 0)
        abandon_all("create", errno);
    files_.push_back(std::make_unique<Open>(name, fd));
    // The umask only takes bits away; this gives exactly the report mode.
    if (::fchmod(fd, kReportMode) != 0)
        abandon_all("set the permissions of", errno);
    std::size_t done = 0;
    // One write may take just part of the content. If 4096 of 10000 bytes were taken, the next
    // round starts at offset 4096 with 5904 left. Empty content skips the loop and leaves an empty
    // file.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon_all("write", errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

void NewFiles::flush() {
#if defined(__linux__)
    // Only a hint (the flushes below report every failure): with the
    // writeback of every file under way, the first flush commits the
    // journal's record of all of them, and the others find little left.
    for (const auto &open : files_)
        ::sync_file_range(open->file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    // Each file is flushed before it is closed, and an error from either step counts. If the
    // second of three files fails, failed() gives 1 and all three are removed, the first one
    // included although it was already flushed. The new names themselves become durable through
    // flush_folder(), which the caller calls separately.
    for (std::size_t i = 0; i < files_.size(); ++i) {
        int error = ::fsync(files_[i]->file.get()) != 0 ? errno : 0;
        const char *what = "flush";
        if (error == 0) {
            error = files_[i]->file.close_now();
            what = "close";
        }
        if (error != 0) {
            failed_ = i;
            // Built before abandon(), which empties files_ and with it the name needed for the
            // message.
            const fs::path path = folder_.path() / files_[i]->name;
            abandon();
            fail(what, path, error);
        }
    }
    files_.clear();  // all flushed and closed: they stay
}

bool link_without_replacing(const Folder &folder, const std::string &from, const std::string &to) {
    const fs::path source = folder.path() / from;
    const fs::path target = folder.path() / to;
    const int dir = dir_of(folder);
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0)
        return true;
    int error = errno;
    if (error == EEXIST)
        return false;
    // EMLINK differs from the others: the file system has second names, but this file has reached
    // its limit of them. In each of these cases the file is moved, so after a true result `from`
    // may be gone.
    if (error == EPERM || error == EOPNOTSUPP || error == ENOTSUP || error == EMLINK) {
        // A file system without second names: move it, still never replacing.
        if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno == EEXIST)
            return false;
        error = errno;
    }
    fail("give " + source.string() + " the name", target, error);
}

bool rename_without_replacing(const Folder &folder, const std::string &from,
                              const std::string &to) {
    const int dir = dir_of(folder);
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    if (error == EEXIST)
        return false;
    // These errors say that the kernel or the file system lacks the no-replace rename. Others,
    // such as a missing `from`, go straight to the exception. The link keeps the promise as well,
    // since linkat fails with EEXIST instead of replacing `to`.
    if (error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP) {
        // No such step here: a second name, then the first one goes. A
        // crash in between leaves `from` with two names (link_count).
        if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
            if (::unlinkat(dir, from.c_str(), 0) == 0)
                return true;
            error = errno;
        } else {
            error = errno;
            if (error == EEXIST)
                return false;
        }
    }
    fail("give " + (folder.path() / from).string() + " the name", folder.path() / to, error);
}

std::uint64_t link_count(const Folder &folder, const std::string &name) {
    struct stat info {};
    if (::fstatat(dir_of(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return 0;
        fail("look at", folder.path() / name, errno);
    }
    // Something that is not a regular file gives 0, the same as a missing name. A result of 2
    // after a crash in rename_without_replacing() shows that the link was made but `from` was not
    // yet removed.
    return S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_nlink) : 0;
}

std::optional<std::string> file_identity(const Folder &folder, const std::string &name) {
    struct stat info {};
    if (::fstatat(dir_of(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail("look at", folder.path() / name, errno);
    }
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    // Seconds and nanoseconds are written as two whole numbers without padding: 12 s and 5 ns give
    // "12.5", 12 s and 50 ns give "12.50". The text is meant for comparing for equality, not for
    // reading as a decimal number.
    return "posix:" + std::to_string(static_cast<std::uintmax_t>(info.st_dev)) + ":" +
           std::to_string(static_cast<std::uintmax_t>(info.st_ino)) + ":" +
           std::to_string(static_cast<std::intmax_t>(info.st_ctim.tv_sec)) + "." +
           std::to_string(static_cast<std::intmax_t>(info.st_ctim.tv_nsec));
}

std::string folder_identity(const Folder &folder) {
    return "posix:" + std::to_string(static_cast<std::uintmax_t>(folder.held().device)) + ":" +
           std::to_string(static_cast<std::uintmax_t>(folder.held().inode));
}

void flush_folder(const Folder &folder) {
    if (::fsync(dir_of(folder)) != 0)
        fail("flush the folder", folder.path(), errno);
}

std::vector<std::string> names_ending_with(const Folder &folder, std::string_view suffix) {
    // A descriptor of its own, read from the start: the held one stays as it is.
    const int fd = ::openat(dir_of(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved before the close below, which may change errno.
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        fail("list the folder", folder.path(), error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared here and again after each fstatat, whose failure would otherwise look like a
    // failed listing.
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
            continue;
        struct stat info {};
        // An entry that can't be looked at, for instance because it was removed since it was
        // listed, is left out without an error.
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            names.emplace_back(name);
        errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0)
        fail("list the folder", folder.path(), error);
    // The order is by bytes, not by numeric value: "10.csv" comes before "9.csv".
    std::sort(names.begin(), names.end());
    return names;
}

bool remove_file(const Folder &folder, const std::string &name) {
    const fs::path path = folder.path() / name;
    // With flags 0 a folder under the name is not removed but reported as an error; a symbolic
    // link is removed itself, not its target.
    if (::unlinkat(dir_of(folder), name.c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fail("remove", path, errno);
}

std::optional<std::string> read_whole_file(const Folder &folder, const std::string &name,
                                           std::size_t limit) {
    const fs::path path = folder.path() / name;
    const std::optional<int> opened = open_regular(folder, name);
    if (!opened)
        return std::nullopt;
    Descriptor file(*opened);
    std::string bytes;
    if (const int error = read_up_to(file.get(), limit, bytes); error != 0)
        fail("read", path, error);
    // The limit itself is allowed: with a limit of 10, a file of 10 bytes is returned and one of
    // 11 throws.
    if (bytes.size() > limit)
        throw std::runtime_error(path.string() + " is larger than " + std::to_string(limit) +
                                 " bytes");
    return bytes;
}

std::optional<unsigned> permissions_open_to_others(const std::filesystem::path &path) {
    struct stat st {};
    // Mode 0640 has the group's read bit, so 0640 is returned; mode 0600 has no bits for group or
    // others and gives nullopt. Links are followed, so the bits are those of the file they lead
    // to.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    std::size_t done = 0;
    while (done < bytes) {
        // getrandom may give fewer bytes than asked for or be interrupted, so the loop goes on
        // until the string is full.
        const ssize_t n = ::getrandom(raw.data() + done, bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("cannot read random bytes: ") +
                                     std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Taken as unsigned char so that bytes above 127 do not become negative indexes. The byte 167
    // gives 167 >> 4 = 10 and 167 & 15 = 7, hence "a7".
    for (unsigned char c : raw) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

}  // namespace

SmallFile read_small_regular_file(const fs::path &path, std::size_t limit) {
    SmallFile result;
    auto unreadable = [&](int error) {
        result.found = SmallFile::Found::unreadable;
        result.reason = std::strerror(error);
        return result;
    };
    // Used on both looks, before and after opening, so that both apply the same rules. On refusal
    // it fills in `result`, which the caller then returns as it is.
    auto refused = [&](const struct stat &info) {
        if (!S_ISREG(info.st_mode)) {
            result.found = SmallFile::Found::not_regular;
            result.kind = kind_of(info.st_mode);
            return true;
        }
        if (static_cast<std::uintmax_t>(info.st_size) > limit) {
            result.found = SmallFile::Found::too_large;
            result.size = static_cast<std::uintmax_t>(info.st_size);
            return true;
        }
        return false;
    };
    // Looked at first, so that a FIFO or a device is not even opened; then
    // opened without waiting and looked at again, in case it was replaced.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return unreadable(errno);
    if (refused(info))
        return result;
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return unreadable(errno);
    if (::fstat(file.get(), &info) != 0)
        return unreadable(errno);
    if (refused(info))
        return result;
    // Bytes read before an error are dropped, so an unreadable result never carries part of a
    // file.
    if (const int error = read_up_to(file.get(), limit, result.bytes); error != 0) {
        result.bytes.clear();
        return unreadable(error);
    }
    if (result.bytes.size() > limit) {
        // It grew while it was read.
        result.found = SmallFile::Found::too_large;
        // This is the amount read until the limit was passed, so the file may be larger still.
        result.size = result.bytes.size();
        result.bytes.clear();
    }
    return result;
}

HourMinute local_hour_minute() {
    // Hour and minute come from one reading of the clock, so they can't straddle a change such as
    // 21:59 to 22:00.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min};
}

void end_process_now() {
    ::raise(SIGKILL);
    ::_exit(137);
}

}  // namespace gatetally::platform
