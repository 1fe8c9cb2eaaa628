// Reading the candidates of a run's days, for a run and a dry run.
#include "day_candidates.h"

#include "database.h"

namespace gatetally {

namespace {

// The text of an array, each element quoted.
void append_array_element(std::string &array, const char *element) {
    // The brace is written only for the first element, so an empty text means no element yet, and
    // CandidateStream::take adds the closing brace. Two rows (0,1) and (0,2) give {"(0,1)","(0,2)"
    // here; without the quotes the comma inside a ctid would split it.
    array.push_back(array.empty() ? '{' : ',');
    array.push_back('"');
    for (const char *c = element; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            array.push_back('\\');
        array.push_back(*c);
    }
    array.push_back('"');
}

}  // namespace

CandidateStream::CandidateStream(const std::map<std::string, int> &days, Exec exec, bool hold)
    : exec_(std::move(exec)), hold_(hold) {
    // YYYY-MM-DD of the years 1 to 9999 sorts as the days do.
    int place = 0;
    // The map iterates in key order, so the places 0, 1, 2 follow the dates; the mapped group
    // counts play no part here.
    for (const auto &day : days)
        order_.emplace(day.first, place++);
}

CandidatesOfDay CandidateStream::take(const Day &day) {
    const auto wanted = order_.find(iso_text(day));
    if (wanted == order_.end())
        return {};
    if (failure_)
        std::rethrow_exception(failure_);
    try {
        if (!declared_) {
            const std::string name = kCandidatesCursor;
            // Closing a cursor that does not exist is an error, and inside a transaction it would
            // abort it, hence the look first.
            if (!exec_("select 1 from pg_cursors where name = '" + name + "'").empty())
                exec_("close " + name);
            exec_("declare " + name + " no scroll cursor " + (hold_ ? "with hold " : "") + "for " +
                  kCandidatesStatement);
            declared_ = true;
        }
        // With wanted place 1, the first row of place 2 raises complete_ to 1 and ends the loop.
        // The last day has no later row, so only an empty fetch ends it. Rows of later days in the
        // same chunk stay in read_.
        while (!ended_ && complete_ < wanted->second) {
            const pqxx::result rows = exec_(kCandidatesFetch);
            if (rows.empty())
                ended_ = true;
            for (const auto &row : rows) {
                const auto of = order_.find(row[0].c_str());
                if (of == order_.end())
                    continue;  // a day without a group, or one the run can't settle
                // Rows come by day: every day of the run before this one is whole.
                complete_ = std::max(complete_, of->second - 1);
                append_array_element(read_[of->first][row[1].c_str()], row[2].c_str());
            }
        }
    } catch (...) {
        // What was read of the pass can't be told from what was not.
        failure_ = std::current_exception();
        throw;
    }
    CandidatesOfDay times;
    if (auto found = read_.find(wanted->first); found != read_.end()) {
        times = std::move(found->second);
        read_.erase(found);
    }
    // Each text here holds at least one element, so the brace always closes an opened array.
    for (auto &entry : times)
        entry.second.push_back('}');
    return times;
}

// A cursor without hold ends with its transaction, so only a held one is closed.
void CandidateStream::close() noexcept {
    if (!declared_ || !hold_)
        return;
    declared_ = false;
    try {
        exec_(std::string("close ") + kCandidatesCursor);
    } catch (...) {
    }
}

std::string DayCandidates::take(const Day &day, const std::string &pos) {
    const std::string key = iso_text(day);
    std::unique_lock lock(mutex_);
    if (taken_.insert(key).second)
        read_.notify_all();  // read_ahead may go on to the next day
    // Waiting and filling both release the lock, and a failed fill erases the entry, so each turn
    // looks the day up afresh.
    for (;;) {
        auto found = days_.find(key);
        if (found == days_.end()) {
            fill(day, lock);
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
        // A group without candidates counts down too. Each group must call once: a second call
        // would drop the day before its last group came.
        if (--entry.left <= 0)
            days_.erase(found);
        return times;
    }
}

DayCandidates::Ahead DayCandidates::read_ahead(const Day &day, const Day &after) {
    std::unique_lock lock(mutex_);
    read_.wait(lock, [&] { return stopped_ || taken_.count(iso_text(after)) > 0; });
    if (stopped_)
        return Ahead::stopped;
    if (days_.count(iso_text(day)) > 0 || taken_.count(iso_text(day)) > 0)
        return Ahead::there;
    try {
        fill(day, lock);
    } catch (...) {
        return Ahead::stopped;
    }
    return Ahead::read;
}

void DayCandidates::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    read_.notify_all();
}

void DayCandidates::fill(const Day &day, std::unique_lock<std::mutex> &lock) {
    const std::string key = iso_text(day);
    // The entry exists, not yet ready, before the lock is released, so other groups of the day
    // wait for it instead of reading the day again.
    days_[key].left = groups_of_day_[key];
    lock.unlock();
    CandidatesOfDay times;
    try {
        // Only the stream's lock is held during the fetch, so groups of days already read go on
        // taking their times.
        const std::lock_guard reading(stream_mutex_);
        times = stream_.take(day);
    } catch (...) {
        lock.lock();
        // Woken groups find no entry, call fill themselves and get the stream's stored failure,
        // rather than waiting for ever.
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

}  // namespace gatetally
