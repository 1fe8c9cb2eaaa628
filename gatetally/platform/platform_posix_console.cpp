// The platform layer on POSIX systems: the log file, the terminal, the log's
// local time and where connection services are looked for.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace gatetally::platform {

namespace {

bool set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

std::string local_log_time() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

bool standard_error_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

std::string user_service_file() {
    std::string home = set("HOME") ? std::getenv("HOME") : "";
    if (home.empty())
        if (const passwd *user = ::getpwuid(::geteuid()); user != nullptr && user->pw_dir)
            home = user->pw_dir;
    return home.empty() ? home : home + "/.pg_service.conf";
}

std::string system_service_folder() {
    // Debian's client library looks here.
    return "/etc/postgresql-common";
}

std::string AppendFile::open(const std::string &path, const std::string &shown) {
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    constexpr mode_t kLogMode = 0640;
    int fd = ::open(path.c_str(), kAppend | O_CREAT | O_EXCL, kLogMode);
    const bool created = fd >= 0;
    // An existing name is opened without waiting (a FIFO with no reader
    // would hold the run at its start) and must be a regular file.
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), kAppend | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        struct stat info {};
        if (error == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return "the log file " + shown +
                   " is a symbolic link, which is not followed: give the path of the log "
                   "file itself";
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return "the log file " + shown + " is not a regular file";
        return "cannot open the log file " + shown + " to append to it (" + std::strerror(error) +
               ")";
    }
    handle_ = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        return "the log file " + shown + " is not a regular file";
    }
    // Appended to in turn, waiting as a file does.
    ::fcntl(fd, F_SETFL, O_APPEND);
    // The umask only takes bits away; this gives exactly the log's mode.
    if (created && ::fchmod(fd, kLogMode) != 0) {
        const int error = errno;
        close();
        return "cannot set the permissions of the log file " + shown + " (" + std::strerror(error) +
               ")";
    }
    return {};
}

bool AppendFile::append(std::string_view bytes) {
    const int fd = static_cast<int>(handle_);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool AppendFile::close() {
    if (handle_ == kClosed)
        return true;
    const int result = ::close(static_cast<int>(handle_));
    handle_ = kClosed;
    return result == 0;
}

}  // namespace gatetally::platform
