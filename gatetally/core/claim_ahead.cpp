// The claims ahead on worker connections and their hand-over to the run's
// thread, which finishes the groups in order.
#include "claim_ahead.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace gatetally {

int connections_from_environment() {
    const char *text = std::getenv("GATETALLY_CONNECTIONS");
    if (text == nullptr || *text == '\0')
        return kDefaultConnections;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > kMostConnections)
        throw RunError("GATETALLY_CONNECTIONS must be a number from 1 to " +
                       std::to_string(kMostConnections));
    return static_cast<int>(value);
}

void expect_still_open(pqxx::connection_base &connection) {
    // What has arrived is read twice, as a closing server sends its last
    // message and then the connection's end.
    for (int read = 0; read < 2 && connection.is_open(); ++read)
        connection.get_notifs();
    if (!connection.is_open())
        throw pqxx::broken_connection("the database server closed the connection");
}

namespace {

class ClaimAhead {
  public:
    ClaimAhead(const std::vector<GroupRow> &groups, int workers, const ConnectionSettings &settings,
               Connection &own, DayCandidates &candidates, const CrashPoints &crash,
               const GroupSteps &steps)
        : groups_(groups),
          workers_(workers),
          settings_(settings),
          own_(own),
          candidates_(candidates),
          crash_(crash),
          steps_(steps),
          slots_(groups.size()),
          running_(workers) {}
    ~ClaimAhead() { join_all(); }

    void start();
    // Waits until every worker's connection is open; rethrows the failure of
    // one that could not be opened.
    void wait_for_connections();
    // Finishes group `i` once it is handed over, in its turn.
    Outcome finish(int i);
    void join_all();

  private:
    struct Slot {
        bool claimed = false;   // handed over: `group` or `error` is set
        bool finished = false;  // the run's thread is done with it
        std::optional<ClaimedGroup> group;
        std::exception_ptr error;
    };

    void work(int worker);
    bool open_worker(int worker, std::unique_ptr<Connection> &own);
    void claims(Connection &on, std::unique_lock<std::mutex> &lock);
    void read_days_ahead();

    const std::vector<GroupRow> &groups_;
    const int workers_;
    const ConnectionSettings &settings_;
    Connection &own_;
    DayCandidates &candidates_;
    const CrashPoints &crash_;
    const GroupSteps &steps_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    int next_ = 0;       // the next group to be claimed
    bool stop_ = false;  // the run ends: no group is claimed or finished any more
    int running_;
    int opened_ = 0;  // groups are claimed once every connection is open
    std::exception_ptr opening_error_;
    std::vector<std::thread> threads_;
};

void ClaimAhead::start() {
    for (int w = 1; w <= workers_; ++w)
        threads_.emplace_back([this, w] { work(w); });
    threads_.emplace_back([this] { read_days_ahead(); });
}

bool ClaimAhead::open_worker(int worker, std::unique_ptr<Connection> &own) {
    try {
        own = open_connection(settings_);
        setup_session(*own);
        hold_claims_lock(*own);
        prepare_run_statements(*own);
        crash_.reach(CrashStep::worker_opened, worker);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (!opening_error_)
            opening_error_ = std::current_exception();
        stop_ = true;
        --running_;
        changed_.notify_all();
        return false;
    }
    std::lock_guard lock(mutex_);
    ++opened_;
    changed_.notify_all();
    return true;
}

void ClaimAhead::work(int worker) {
    std::unique_ptr<Connection> own;
    if (!open_worker(worker, own))
        return;
    std::unique_lock lock(mutex_);
    claims(*own, lock);
    --running_;
    changed_.notify_all();
}

void ClaimAhead::claims(Connection &on, std::unique_lock<std::mutex> &lock) {
    const int n = static_cast<int>(groups_.size());
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || opened_ == workers_; });
        if (stop_ || next_ >= n)
            return;
        const int i = next_++;
        Slot &slot = slots_[i];
        lock.unlock();
        std::optional<ClaimedGroup> group;
        std::exception_ptr error;
        try {
            group = steps_.claim(on, groups_[i]);
            if (group)
                crash_.reach(CrashStep::claimed_ahead, groups_[i].IndexNya);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        slot.group = std::move(group);
        slot.error = error;
        slot.claimed = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_ || slot.finished; });
        if (!slot.finished) {
            // Its turn never comes: the claim is rolled back.
            std::optional<ClaimedGroup> dropped = std::move(slot.group);
            slot.group.reset();
            lock.unlock();
            dropped.reset();
            lock.lock();
            return;
        }
    }
}

void ClaimAhead::read_days_ahead() {
    // Each day's candidates are read on the run's own connection (idle
    // until the run ends) while the day before is claimed, so that the
    // first claim of a day does not wait for them.
    std::vector<Day> days;
    for (const GroupRow &group : groups_)
        if (group.day && (days.empty() || days.back() != *group.day))
            days.push_back(*group.day);
    for (size_t d = 1; d < days.size(); ++d) {
        const auto ahead = candidates_.read_ahead(own_, days[d], days[d - 1]);
        if (ahead == DayCandidates::Ahead::stopped)
            break;
        if (ahead == DayCandidates::Ahead::read)
            crash_.reach(CrashStep::day_read_ahead, static_cast<int>(d) + 1);
    }
}

void ClaimAhead::wait_for_connections() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ == workers_ || opening_error_; });
    if (opening_error_) {
        const std::exception_ptr error = opening_error_;
        lock.unlock();
        join_all();
        std::rethrow_exception(error);
    }
}

Outcome ClaimAhead::finish(int i) {
    Slot &slot = slots_[i];
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot.claimed || running_ == 0; });
    Outcome outcome{true, std::nullopt,
                    slot.claimed
                        ? slot.error
                        : std::make_exception_ptr(RunError("no connection left to settle with"))};
    lock.unlock();
    if (!outcome.error) {
        try {
            // The claim waited for its turn, and its session may have ended
            // meanwhile (the server stopped, the session was terminated):
            // such a group fails as it would at its claim, with no file.
            if (slot.group && slot.group->work)
                expect_still_open(slot.group->work->conn());
            outcome.result = steps_.finish(slot.group);
        } catch (...) {
            outcome.error = std::current_exception();
        }
    }
    // Done with the worker's transaction: committed, or rolled back here.
    slot.group.reset();
    lock.lock();
    slot.finished = true;
    changed_.notify_all();
    return outcome;
}

void ClaimAhead::join_all() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    candidates_.stop();
    for (auto &t : threads_)
        if (t.joinable())
            t.join();
}

}  // namespace

void claim_ahead(const std::vector<GroupRow> &groups, int workers,
                 const ConnectionSettings &settings, Connection &own, DayCandidates &candidates,
                 const CrashPoints &crash, RunObserver &observer, const GroupSteps &steps) {
    ClaimAhead ahead(groups, workers, settings, own, candidates, crash, steps);
    ahead.start();
    // A connection that can't be opened ends the run before any group.
    ahead.wait_for_connections();
    for (int i = 0; i < static_cast<int>(groups.size()); ++i) {
        log_start(observer, groups[i]);
        const Outcome outcome = ahead.finish(i);
        if (outcome.error) {
            ahead.join_all();
            steps.fail(outcome.error);
        }
        steps.ended(groups[i], outcome);
    }
    ahead.join_all();
}

}  // namespace gatetally
