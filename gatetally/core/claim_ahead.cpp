// The claims ahead on worker connections and their hand-over to the run's
// thread, which finishes the groups in order.
#include "claim_ahead.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "environment.h"

namespace gatetally {

// The environment's ranges are the run's.
static_assert(kNumberVariables[0].most == kMostConnections &&
              kNumberVariables[0].fallback == kDefaultConnections);
static_assert(kNumberVariables[1].most == kMostBatchGroups &&
              kNumberVariables[1].fallback == kDefaultBatchGroups);
static_assert(kNumberVariables[2].most == kLongestNetworkTimeout &&
              kNumberVariables[2].fallback == kNetworkTimeoutSeconds);
static_assert(kNumberVariables[3].most == kLongestStatementTimeout &&
              kNumberVariables[3].fallback == kStatementTimeoutSeconds);

int connections_from_environment() {
    return number_from_environment("GATETALLY_CONNECTIONS");
}

int batch_groups_from_environment() {
    return number_from_environment("GATETALLY_BATCH_GROUPS");
}

namespace {

class ClaimAhead {
  public:
    ClaimAhead(const std::vector<GroupRow> &groups, int workers, const ConnectionSettings &settings,
               Connection &own, DayCandidates &candidates, int batch_groups,
               const CrashPoints &crash, const BatchSteps &steps)
        : groups_(groups),
          workers_(workers),
          batch_groups_(static_cast<std::size_t>(batch_groups)),
          settings_(settings),
          own_(own),
          candidates_(candidates),
          crash_(crash),
          steps_(steps),
          slots_((groups.size() + batch_groups_ - 1) / batch_groups_),
          running_(workers) {}
    ~ClaimAhead() { join_all(); }

    void start();
    // Waits until every worker's connection is open; rethrows the failure of
    // one that could not be opened.
    void wait_for_connections();
    std::size_t batches() const { return slots_.size(); }
    // Commits and names batch `b` once it is handed over, in its turn; the
    // batch as it came out.
    Batch &finish(std::size_t b);
    // The run's thread is done with batch `b`.
    void finished(std::size_t b);
    void join_all();

  private:
    struct Slot {
        bool claimed = false;   // handed over: `batch` is set
        bool finished = false;  // the run's thread is done with it
        Batch batch;
    };

    void work(int worker);
    bool open_worker(int worker, std::unique_ptr<Connection> &own);
    void claims(Connection &on, std::unique_lock<std::mutex> &lock);
    void read_days_ahead();

    const std::vector<GroupRow> &groups_;
    const int workers_;
    const std::size_t batch_groups_;
    const ConnectionSettings &settings_;
    Connection &own_;
    DayCandidates &candidates_;
    const CrashPoints &crash_;
    const BatchSteps &steps_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;  // the next batch to be claimed
    bool stop_ = false;     // the run ends: no batch is claimed or finished any more
    int running_;
    int opened_ = 0;  // batches are claimed once every connection is open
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
        const ServerWait wait(*own, "the set-up of a claiming connection");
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
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || opened_ == workers_; });
        if (stop_ || next_ >= slots_.size())
            return;
        Slot &slot = slots_[next_];
        Batch batch;
        batch.first = next_++ * batch_groups_;
        batch.count = std::min(batch_groups_, groups_.size() - batch.first);
        // The time pieces of the names are read in group order.
        std::vector<HourMinute> named_at;
        for (std::size_t i = 0; i < batch.count; ++i)
            named_at.push_back(groups_[batch.first + i].has_day ? steps_.now() : HourMinute{});
        lock.unlock();
        steps_.prepare(on, batch, named_at);
        lock.lock();
        slot.batch = std::move(batch);
        slot.claimed = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_ || slot.finished; });
        if (!slot.finished) {
            // Its turn never comes: rolled back, its files removed.
            Batch dropped = std::move(slot.batch);
            lock.unlock();
            {
                const ServerWait wait(on, "the rollback of a batch");
                steps_.drop(dropped);
            }
            dropped = Batch{};
            lock.lock();
            return;
        }
    }
}

void ClaimAhead::read_days_ahead() {
    // Each day's candidates are read from the run's one pass (on the run's
    // own connection, idle until the run ends) while the day before is
    // claimed, so that the first claim of a day does not wait for them.
    std::vector<Day> days;
    for (const GroupRow &group : groups_)
        if (group.day && (days.empty() || days.back() != *group.day))
            days.push_back(*group.day);
    for (size_t d = 1; d < days.size(); ++d) {
        const auto ahead = candidates_.read_ahead(days[d], days[d - 1]);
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

Batch &ClaimAhead::finish(std::size_t b) {
    Slot &slot = slots_[b];
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot.claimed || running_ == 0; });
    Batch &batch = slot.batch;
    if (!slot.claimed) {
        batch.first = b * batch_groups_;
        batch.count = std::min(batch_groups_, groups_.size() - batch.first);
        batch.error = std::make_exception_ptr(RunError("no connection left to settle with"));
    }
    lock.unlock();
    if (!batch.error) {
        try {
            steps_.finish(batch);
        } catch (...) {
            batch.error = std::current_exception();
        }
    }
    return batch;
}

void ClaimAhead::finished(std::size_t b) {
    Batch done = std::move(slots_[b].batch);  // the worker's transaction ends here
    done = Batch{};
    std::lock_guard lock(mutex_);
    slots_[b].finished = true;
    changed_.notify_all();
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

namespace {

bool out_of_room(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const BatchOutOfRoom &) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::size_t claim_ahead(const std::vector<GroupRow> &groups, int workers,
                        const ConnectionSettings &settings, Connection &own,
                        DayCandidates &candidates, int batch_groups, const CrashPoints &crash,
                        RunObserver &observer, const BatchSteps &steps) {
    ClaimAhead ahead(groups, workers, settings, own, candidates, batch_groups, crash, steps);
    ahead.start();
    // A connection that can't be opened ends the run before any group.
    ahead.wait_for_connections();
    for (std::size_t b = 0; b < ahead.batches(); ++b) {
        Batch &batch = ahead.finish(b);
        if (batch.error && out_of_room(batch.error)) {
            // Nothing of it is marked; the batches after it are dropped,
            // their files with them, which gives the room back.
            const std::size_t first = batch.first;
            ahead.finished(b);
            ahead.join_all();
            return first;
        }
        // Group by group: those that came to an end, up to the one the
        // batch's failure ends the run at.
        for (std::size_t k = 0; k < batch.count; ++k) {
            const GroupRow &group = groups[batch.first + k];
            log_start(observer, group);
            if (k >= batch.outcomes.size() || !batch.outcomes[k].done) {
                const std::exception_ptr error =
                    batch.error ? batch.error
                                : std::make_exception_ptr(RunError("a group was left unsettled"));
                ahead.finished(b);  // what is left of it stays as its failure left it
                ahead.join_all();
                steps.fail(error);
            }
            steps.ended(group, batch.outcomes[k]);
        }
        ahead.finished(b);
    }
    ahead.join_all();
    return groups.size();
}

}  // namespace gatetally
