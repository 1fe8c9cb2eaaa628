// The candidates of the days being settled: per day and POS, the rows
// (ctids) of the unsettled payments with a report record, which the marking
// statement picks its rows from; read in one pass over the table for the
// whole run, through a cursor a chunk at a time, each day once its first
// group needs it or ahead of the day by the run's own connection.
#pragma once

#include <pqxx/pqxx>

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "day.h"

namespace gatetally {

// Candidates of one day: by POS, the array text of their ctids.
using CandidatesOfDay = std::unordered_map<std::string, std::string>;

// The one pass of kCandidatesStatement, read day by day in the order of the
// run's days. The cursor is declared at the first read: WITH HOLD for a run,
// whose own connection commits between its reads (the cursor is the
// session's, which is why a run refuses a pooler that shares sessions), or
// within the dry run's transaction, which sees the dry run's own
// normalising. A cursor of an earlier run left behind on the connection is
// closed first. Not safe to share: DayCandidates serialises its reads.
class CandidateStream {
  public:
    // Runs one statement where the cursor lives, all its rows returned.
    using Exec = std::function<pqxx::result(const std::string &)>;

    // `days`: the run's days (YYYY-MM-DD), which come in this text's order.
    CandidateStream(const std::map<std::string, int> &days, Exec exec, bool hold);

    // The candidates of `day`, read as far as the first row of a later day
    // of the run (or the end). Each day is handed out once.
    CandidatesOfDay take(const Day &day);

    // Closes the cursor of a run (best effort: the session's end closes it
    // too, and the next run's first read).
    void close() noexcept;

  private:
    std::map<std::string, int> order_;  // the run's days and their place
    Exec exec_;
    bool hold_;
    bool declared_ = false;
    bool ended_ = false;          // every row read
    int complete_ = -1;           // the days up to this place are read whole
    std::exception_ptr failure_;  // a read that failed: every later one fails with it
    std::map<std::string, CandidatesOfDay> read_;  // days read and not yet handed out
};

// The candidates of the days being settled, read from a CandidateStream
// (by the first group of a day that needs them, unless read_ahead read them
// before) and handed to each group of the day once. A day is dropped when its
// last group has taken its times, so only the days in progress, and the one
// read ahead, are held. Safe to share between connections: the stream is
// read by one at a time.
class DayCandidates {
  public:
    DayCandidates(std::map<std::string, int> groups_of_day, CandidateStream::Exec exec)
        : groups_of_day_(std::move(groups_of_day)),
          stream_(groups_of_day_, std::move(exec), true) {}
    ~DayCandidates() { stream_.close(); }

    // The ctids of `pos` on `day` as array text ("{}" when it has none:
    // nothing of it is marked then), its day read when no one has read it
    // yet.
    std::string take(const Day &day, const std::string &pos);

    enum class Ahead { read, there, stopped };

    // Reads `day` before its groups need it, once some group has taken the
    // times of `after` (the day before it in the run), so that at most one
    // day is read ahead: `read`, or `there` when a group of the day came
    // first. `stopped` after stop(), or a failure (the day's groups then read
    // it themselves, and meet the failure again).
    Ahead read_ahead(const Day &day, const Day &after);

    // Ends read_ahead.
    void stop();

  private:
    struct Entry {
        bool ready = false;
        int left = 0;
        CandidatesOfDay times;
    };

    // Reads `day` into its entry, the lock released meanwhile. A failure
    // leaves the day unread.
    void fill(const Day &day, std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable read_;
    std::map<std::string, int> groups_of_day_;
    std::mutex stream_mutex_;  // one reader of the stream at a time
    CandidateStream stream_;
    std::map<std::string, Entry> days_;
    std::set<std::string> taken_;  // days a group has begun to take from
    bool stopped_ = false;
};

}  // namespace gatetally
