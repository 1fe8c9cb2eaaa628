// The candidate exit times of the days being settled: per day and POS, the
// exit times of the unsettled payments with a report record, which the
// marking statement picks its rows from; read once a day, by the first group
// that needs them or ahead of the day by the run's own connection.
#pragma once

#include <pqxx/pqxx>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "day.h"

namespace gatetally {

// The exit times of every unsettled payment of `day` with a report record,
// by POS, each as the array text the marking statement takes.
std::unordered_map<std::string, std::string> candidates_of_day(pqxx::transaction_base &work,
                                                               const Day &day);

// The candidates of the days being settled: the exit times of every
// unsettled payment with a report record, by POS, read once a day (by the
// first group of that day that needs them, unless read_ahead read them
// before) and handed to each group of the day once. A day is dropped when its
// last group has taken its times, so only the days in progress, and the one
// read ahead, are held. Safe to share between connections.
class DayCandidates {
  public:
    explicit DayCandidates(std::map<std::string, int> groups_of_day)
        : groups_of_day_(std::move(groups_of_day)) {}

    // The exit times of `pos` on `day` as array text ("{}" when it has
    // none: nothing of it is marked then), read with `connection` when no
    // one has read the day yet.
    std::string take(pqxx::connection_base &connection, const Day &day, const std::string &pos) {
        return take(day, pos, [&](const Day &d) { return read(connection, d); });
    }
    // The same, a day no one has read yet read within `work`.
    std::string take(pqxx::transaction_base &work, const Day &day, const std::string &pos) {
        return take(day, pos, [&](const Day &d) { return candidates_of_day(work, d); });
    }

    enum class Ahead { read, there, stopped };

    // Reads `day` with `connection` before its groups need it, once some
    // group has taken the times of `after` (the day before it in the run),
    // so that at most one day is read ahead: `read`, or `there` when a group
    // of the day came first. `stopped` after stop(), or a failure (the
    // day's groups then read it themselves).
    Ahead read_ahead(pqxx::connection_base &connection, const Day &day, const Day &after) {
        return read_ahead([&](const Day &d) { return read(connection, d); }, day, after);
    }

    // How a day is read: its candidates by POS.
    using Reader = std::function<std::unordered_map<std::string, std::string>(const Day &)>;

    // The same with a reader of the caller's (once the wait for `after` is
    // over: the reader alone waits for the server).
    Ahead read_ahead(const Reader &reader, const Day &day, const Day &after) {
        std::unique_lock lock(mutex_);
        read_.wait(lock, [&] { return stopped_ || taken_.count(iso_text(after)) > 0; });
        if (stopped_)
            return Ahead::stopped;
        if (days_.count(iso_text(day)) > 0 || taken_.count(iso_text(day)) > 0)
            return Ahead::there;
        try {
            fill(reader, day, lock);
        } catch (...) {
            return Ahead::stopped;
        }
        return Ahead::read;
    }

    // Ends read_ahead.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        read_.notify_all();
    }

  private:
    std::string take(const Day &day, const std::string &pos, const Reader &reader) {
        const std::string key = iso_text(day);
        std::unique_lock lock(mutex_);
        if (taken_.insert(key).second)
            read_.notify_all();  // read_ahead may go on to the next day
        for (;;) {
            auto found = days_.find(key);
            if (found == days_.end()) {
                fill(reader, day, lock);
                continue;
            }
            Entry &entry = found->second;
            if (!entry.ready) {
                read_.wait(lock);
                continue;
            }
            std::string times = "{}";
            if (auto mine = entry.times.find(pos); mine != entry.times.end()) {
                times = std::move(mine->second);
                entry.times.erase(mine);
            }
            if (--entry.left <= 0)
                days_.erase(found);
            return times;
        }
    }

    struct Entry {
        bool ready = false;
        int left = 0;
        std::unordered_map<std::string, std::string> times;
    };

    // Reads `day` into its entry, the lock released meanwhile. A failure
    // leaves the day unread.
    void fill(const Reader &reader, const Day &day, std::unique_lock<std::mutex> &lock) {
        const std::string key = iso_text(day);
        days_[key].left = groups_of_day_[key];
        lock.unlock();
        std::unordered_map<std::string, std::string> times;
        try {
            times = reader(day);
        } catch (...) {
            lock.lock();
            days_.erase(key);
            read_.notify_all();
            throw;
        }
        lock.lock();
        Entry &entry = days_[key];
        entry.times = std::move(times);
        entry.ready = true;
        read_.notify_all();
    }

    static std::unordered_map<std::string, std::string> read(pqxx::connection_base &connection,
                                                             const Day &day);

    std::mutex mutex_;
    std::condition_variable read_;
    std::map<std::string, int> groups_of_day_;
    std::map<std::string, Entry> days_;
    std::set<std::string> taken_;  // days a group has begun to take from
    bool stopped_ = false;
};

}  // namespace gatetally
