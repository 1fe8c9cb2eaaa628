// The settlement run of the car park's card payments, without any window:
// read the server file, connect to the parking database, and for every
// (day, exit terminal) group of unsettled card payments write one terminal
// settlement report file into bank_report and mark the group's payments
// settled. The window and the command line both drive this.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "run_types.h"

namespace gatetally {

inline constexpr const char *kClosingMessage = "settlement sudah selesai semua!!!!";

struct RunPaths {
    std::filesystem::path server_file = "server.ex";
    std::filesystem::path report_dir = "bank_report";
};

// What a run reports while it goes, on the thread that runs it.
class RunObserver {
  public:
    virtual ~RunObserver() = default;
    virtual void log_line(const std::string &line) = 0;
    virtual void progress_maximum(int maximum) = 0;
    virtual void progress_position(int position) = 0;
};

// The local time now.
HourMinute local_hour_minute();

// One program start of the tool. The database connection opened by the first
// run stays open for later runs (and is opened again when it has broken).
class Settlement {
  public:
    Settlement();
    // With another clock for the time piece of the report file names.
    explicit Settlement(Clock clock);
    ~Settlement();
    Settlement(const Settlement &) = delete;
    Settlement &operator=(const Settlement &) = delete;

    // One whole run. Returns when every group is settled; throws RunError on
    // any failure. Runs never overlap: the caller starts one at a time.
    void run(const RunPaths &paths, RunObserver &observer);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gatetally
