// The command line's log file: opened to append without following a link,
// created 0640, each line written after its local time.
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "printable.h"

namespace gatetally::cli {

namespace {

// The local time of a log file line.
std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

}  // namespace

std::string LogFile::open(const std::string &path) {
    path_ = path;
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
            return "the log file " + printable(path) +
                   " is a symbolic link, which is not followed: give the path of the log "
                   "file itself";
        if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return "the log file " + printable(path) + " is not a regular file";
        return "cannot open the log file " + printable(path) + " to append to it (" +
               std::strerror(error) + ")";
    }
    fd_ = fd;
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        close();
        return "the log file " + printable(path) + " is not a regular file";
    }
    // Appended to in turn, waiting as a file does.
    ::fcntl(fd_, F_SETFL, O_APPEND);
    // The umask only takes bits away; this gives exactly the log's mode.
    if (created && ::fchmod(fd_, kLogMode) != 0) {
        const int error = errno;
        close();
        return "cannot set the permissions of the log file " + printable(path) + " (" +
               std::strerror(error) + ")";
    }
    return {};
}

void LogFile::line(const std::string &text) {
    if (fd_ < 0)
        return;
    const std::string now = timestamp();
    std::string whole;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        whole += now + (end == start ? "" : " ") + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    for (std::size_t done = 0; done < whole.size();) {
        const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failed_ = true;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool LogFile::close() {
    if (fd_ < 0)
        return !failed_;
    if (::close(fd_) != 0)
        failed_ = true;
    fd_ = -1;
    return !failed_;
}

}  // namespace gatetally::cli
