// The command line's log file: opened through the platform layer to append
// without following a link (created 0640 where files have modes), each line
// written after its local time.
#include "log_file.h"

#include "platform.h"
#include "printable.h"

namespace gatetally::cli {

std::string LogFile::open(const std::string &path) {
    path_ = path;
    return file_.open(path, printable(path));
}

void LogFile::line(const std::string &text) {
    if (!file_.is_open())
        return;
    const std::string now = platform::local_log_time();
    std::string whole;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        whole += now + (end == start ? "" : " ") + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    if (!file_.append(whole))
        failed_ = true;
}

bool LogFile::close() {
    if (file_.is_open() && !file_.close())
        failed_ = true;
    return !failed_;
}

}  // namespace gatetally::cli
