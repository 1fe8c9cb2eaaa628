// The few types that the modules of the tool's core share: the error that
// ends a run, the clock that names its report files, where a run finds its
// inputs and what it reports while it goes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "hour_minute.h"

namespace gatetally {

// A run that ended early; what() is the message shown to the operator.
// Work committed before it stays.
class RunError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A run that ended because one of its inputs (the server file) can't be read
// or does not hold what it must.
class InputError : public RunError {
  public:
    using RunError::RunError;
};

// The clock that names the report files (HourMinute: the platform layer's).
using Clock = std::function<HourMinute()>;

// How many connections claim groups side by side unless
// GATETALLY_CONNECTIONS (1 to kMostConnections) says otherwise.
inline constexpr int kDefaultConnections = 4;
inline constexpr int kMostConnections = 16;

struct RunPaths {
    std::filesystem::path server_file = "server.ex";
    std::filesystem::path report_dir = "bank_report";
    // A libpq connection string (key=value pairs, a URI or service=NAME)
    // that replaces the server file; none: the server file; empty: all from
    // the environment (PGHOST, PGDATABASE, ...) as libpq reads it.
    std::optional<std::string> conninfo;
    // Whom to connect as; unset: PGUSER, else "postgres" (with a connection
    // string: the user it or its service names first).
    std::optional<std::string> user;
    // How messages name the server file; empty: its path. The nightly
    // service reads a copy of /etc/gatetally/server.ex and names that.
    std::string server_file_name;
};

// What a run reports while it goes, on the thread that runs it.
class RunObserver {
  public:
    virtual ~RunObserver() = default;
    virtual void log_line(const std::string &line) = 0;
    virtual void progress_maximum(int maximum) = 0;
    virtual void progress_position(int position) = 0;
    // Something the operator should mend although the run goes on (a server
    // file that others can read). One line; by default a log line.
    virtual void warning(const std::string &line) { log_line(line); }
    // A group is settled: its report file `file_name` has its final name and
    // `payments` are marked settled. Before the group's "total " line.
    virtual void settled(const std::string &file_name, std::size_t payments) {
        (void)file_name;
        (void)payments;
    }
};

}  // namespace gatetally
