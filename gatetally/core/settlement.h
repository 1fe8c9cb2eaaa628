// The settlement run of the car park's card payments, without any window:
// read the server file, connect to the parking database, and for every
// (day, exit terminal) group of unsettled card payments write one terminal
// settlement report file into bank_report and mark the group's payments
// settled. The window and the command line both drive this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_types.h"

namespace gatetally {

inline constexpr const char *kClosingMessage = "settlement sudah selesai semua!!!!";

// One group as a run would settle it now.
struct PlannedGroup {
    std::string day;  // YYYY-MM-DD; empty for payments without an exit time
    std::string pos;
    std::size_t records = 0;   // records the report file would carry
    std::int64_t total = 0;    // their amounts added up, as the file's header
    std::size_t payments = 0;  // payments the run would mark settled
    std::string file_name;     // the name it would get (this minute's time piece)
    std::string problem;       // why the run would skip the group or stop at it
    std::string left;          // why it would leave payments of a group it settles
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

    // What run() would settle now, in its order, marking and writing nothing:
    // the normalising statement and every read run in one transaction that is
    // rolled back. Throws RunError where run() would fail before its first
    // group (server file, connection).
    std::vector<PlannedGroup> dry_run(const RunPaths &paths, RunObserver &observer);

    // How many connections settle the groups of the following runs side by
    // side, overriding GATETALLY_CONNECTIONS: 1 settles one group after
    // another on the run's own connection.
    void set_connections(int connections);

    // Whether the following runs (and dry runs) settle again the payments set
    // back to unsettled after their records went into a report file, each
    // named in a warning; by default they are left unsettled (reopened.h).
    void set_resend_reopened(bool resend);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gatetally
