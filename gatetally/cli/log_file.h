// The log file of gatetally's command line (--log-file PATH).
#pragma once

#include <string>

#include "platform.h"

namespace gatetally::cli {

// The log file, appended to, each line after its time. A log file the run
// creates gets mode 0640 whatever the umask: it names card payments and
// their records. A path that is a symbolic link is not followed.
class LogFile {
  public:
    LogFile() = default;
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile() { close(); }

    // Empty when it is open, else why it can't be.
    std::string open(const std::string &path);
    bool is_open() const { return file_.is_open(); }
    // A message of several lines (the list of skipped groups) gives a line
    // of the log, with its time, for each.
    void line(const std::string &text);
    // False when a line could not be written.
    bool close();
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    platform::AppendFile file_;
    bool failed_ = false;
};

}  // namespace gatetally::cli
