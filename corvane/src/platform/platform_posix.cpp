// The system calls of platform.h on POSIX systems: descriptors, files created
// relative to their open daily folder without following a link, fsync, and on
// Linux sync_file_range to start a file's writeback early.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

int sync_handle(Native handle, const fs::path &) {
    return ::fsync(handle) == 0 ? 0 : errno;
}

// With O_NOFOLLOW, an open that meets a symbolic link as the last part of the path fails with
// ELOOP.
bool is_link_error(int error) {
    return error == ELOOP;
}

}  // namespace

// Only `sync` is given here; every other member keeps its default from FileOps, the matching
// function of namespace platform.
const FileOps kSystemFileOps{sync_handle};

fs::path path_of(std::string_view name) {
    return fs::path(std::string(name));
}

namespace platform {

Native no_handle() {
    return -1;
}

int last_error() {
    return errno;
}

// localtime_r fills the caller's own tm, so calls on several threads share no static buffer.
std::tm local_time(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

bool is_disk_full(int error) {
    return error == ENOSPC || error == EDQUOT;
}

void close_handle(Native handle) {
    ::close(handle);
}

// An interrupted close counts as done: on Linux the descriptor is already released by then, and
// closing it again could hit a file another thread has just opened.
bool close_file(Native file) {
    return ::close(file) == 0 || errno == EINTR;
}

Native open_fresh(Native folder, const fs::path &path, Reason failure) {
    const auto not_regular = [&](int error) {
        return WriteFailure(path.string() + " is a link or no regular file", Reason::file_link,
                            error);
    };
    // A file that appears under the name between its removal and the
    // creation is removed in turn, a few times; then the call gives up.
    constexpr int kTries = 4;
    // With an open folder only the leaf is used, looked up from its descriptor, so renaming or
    // replacing a folder on the path can't redirect the call. Without one the whole path is taken
    // from the current directory.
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
                throw not_regular(S_ISLNK(st.st_mode)   ? ELOOP
                                  : S_ISDIR(st.st_mode) ? EISDIR
                                                        : ENXIO);
            // Removing a file needs write permission on its folder, not on the file, so without
            // this check a read-only file would be silently replaced. AT_EACCESS asks for the
            // effective user, as an open would.
            if (::faccessat(at, name, W_OK, AT_EACCESS) != 0)
                throw WriteFailure("can't open " + path.string(), failure, errno);
            // ENOENT means the file went away after the fstatat, which leaves the name free just
            // the same.
            if (::unlinkat(at, name, 0) != 0 && errno != ENOENT)
                throw WriteFailure("can't replace " + path.string(), failure, errno);
            replaced = true;
            mode = st.st_mode & 0777;
        } else if (errno != ENOENT) {
            throw WriteFailure("can't open " + path.string(), failure, errno);
        }
        // O_EXCL makes the creation fail when anything, even a dangling link, holds the name, so
        // an existing file is never opened here.
        const int fd =
            ::openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            // Attempts 1 to 3 go back to examine and remove the newcomer; on the fourth, EEXIST is
            // thrown with the caller's reason.
            if (error == EEXIST && attempt < kTries)
                continue;
            if (is_link_error(error) || error == EISDIR)
                throw not_regular(error);
            throw WriteFailure("can't open " + path.string(), failure, error);
        }
        // The umask has already trimmed the mode given to openat: under 022 a new file gets 0644,
        // and this brings back the 0664 of the one replaced. A failure here does not fail the
        // call.
        if (replaced)
            (void)::fchmod(fd, mode);  // on a file just made by this call
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw not_regular(0);
        }
        return fd;
    }
}

size_t write_all(Native file, const char *bytes, size_t size, int &error) {
    size_t done = 0;
    while (done < size) {
        // A write may take fewer bytes than asked, so the loop goes on from `done`. Each request
        // is capped at 1 GiB; 2.5 GiB takes at least three.
        const ssize_t n =
            ::write(file, bytes + done, std::min<size_t>(size - done, size_t{1} << 30));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno; reporting it as a full disk ends a loop that might
        // otherwise never finish.
        if (n <= 0) {
            error = n == 0 ? ENOSPC : errno;
            return done;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

void start_writeback(Native file, uint64_t offset, size_t size) {
#if defined(__linux__)
    if (size != 0)  // 0 would mean: up to the end of the file
        ::sync_file_range(file, static_cast<off_t>(offset), static_cast<off_t>(size),
                          SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)size;
#endif
}

bool seek(Native file, uint64_t offset) {
    return ::lseek(file, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// ftruncate leaves the file position alone; a write from a position beyond the new end would leave
// a gap of zeros, so seek first.
bool truncate(Native file, uint64_t length) {
    return ::ftruncate(file, static_cast<off_t>(length)) == 0;
}

Native open_folder(const fs::path &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        // Linux reports ENOTDIR rather than ELOOP for a link opened with both O_DIRECTORY and
        // O_NOFOLLOW, so lstat has to tell whether it is one.
        if (is_link_error(error) || (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            throw WriteFailure(folder.string() + " is a link", Reason::folder_link, error);
        throw WriteFailure("can't open " + folder.string(), Reason::folder, error);
    }
    return fd;
}

int sync_open_folder(Native folder, const fs::path &path, const FileOps &ops) {
    return ops.sync(folder, path);
}

int sync_folder_at(const fs::path &folder, const FileOps &ops) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The error is taken before the close below, which could change errno.
    const int error = fd < 0 ? errno : ops.sync(fd, folder);
    if (fd >= 0)
        ::close(fd);
    return error;
}

void remove_entry(Native folder, const fs::path &path) {
    const fs::path leaf = path.filename();
    if (::unlinkat(folder, leaf.c_str(), 0) == 0 || errno == ENOENT)
        return;
    // Linux answers EISDIR when a folder is unlinked as a file. AT_REMOVEDIR then removes it only
    // if empty; otherwise the throw below carries the errno of this second try.
    if (errno == EISDIR && ::unlinkat(folder, leaf.c_str(), AT_REMOVEDIR) == 0)
        return;
    throw WriteFailure("can't remove " + path.string(), Reason::old_marker, errno);
}

bool is_link(Native folder, const fs::path &path) {
    struct stat st;
    return ::fstatat(folder, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

}  // namespace platform

}  // namespace corvane
