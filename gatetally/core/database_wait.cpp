// The client's deadline on each connection of a run: the statement limit,
// the answer limit after it, the watchdog that cancels a wait the server
// never answers and closes its connection, the waits that tell it what is
// waited for (ServerWait), the first deadline that expired, kept for the
// run's message, and each Connection's watchdog, set as it opens and dropped
// as it closes.
#include "database.h"

#include <libpq-events.h>
#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "database_internal.h"
#include "environment.h"

namespace gatetally {

using namespace database_internal;

int statement_timeout_seconds() {
    return number_from_environment("GATETALLY_STATEMENT_TIMEOUT");
}

std::chrono::seconds answer_limit() {
    const int network = network_timeout_seconds();
    return std::chrono::seconds(statement_timeout_seconds() +
                                (network > 0 ? network : kNetworkTimeoutSeconds));
}

namespace {

std::mutex expired_mutex;
std::optional<std::string> expired_wait;

}  // namespace

std::optional<std::string> take_expired_wait() {
    std::lock_guard lock(expired_mutex);
    std::optional<std::string> taken = std::move(expired_wait);
    expired_wait.reset();
    return taken;
}

class Watchdog {
  public:
    Watchdog(PGconn *conn, std::chrono::seconds limit)
        : conn_(conn), cancel_(PQgetCancel(conn)), limit_(limit) {
        PQregisterEventProc(conn, &Watchdog::event, "gatetally deadline", this);
        thread_ = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();
        if (cancel_ != nullptr)
            PQfreeCancel(cancel_);
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // A wait begins now, also one within another: the work the client did
    // since the last answer (a report file written and flushed) is not the
    // server's.
    void begin(std::string what) {
        std::lock_guard lock(mutex_);
        since_ = std::chrono::steady_clock::now();
        waits_.push_back(std::move(what));
        changed_.notify_all();
    }
    void end() {
        std::lock_guard lock(mutex_);
        waits_.pop_back();
        changed_.notify_all();
    }

  private:
    // Runs on the thread that waits for the server: an answer arrived, or
    // the client library lets go of the connection.
    static int event(PGEventId id, void *, void *self) {
        auto *watchdog = static_cast<Watchdog *>(self);
        std::lock_guard lock(watchdog->mutex_);
        if (id == PGEVT_RESULTCREATE)
            watchdog->since_ = std::chrono::steady_clock::now();
        else if (id == PGEVT_CONNDESTROY)
            watchdog->conn_ = nullptr;
        watchdog->changed_.notify_all();
        return 1;
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (waits_.empty() || conn_ == nullptr || fired_) {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = since_ + limit_;
            if (std::chrono::steady_clock::now() < deadline) {
                changed_.wait_until(lock, deadline);
                continue;
            }
            expire();
        }
    }

    // The statement cancelled as far as the peer takes a cancel request (on
    // a thread of its own: a silent peer never answers it), and the
    // connection's socket shut, which ends the wait at once.
    void expire() {
        fired_ = true;
        {
            // The first deadline since the run began is the one that
            // ended it; others expire as the run winds down.
            std::lock_guard lock(expired_mutex);
            if (!expired_wait)
                expired_wait = "no answer from the database server for " +
                               std::to_string(limit_.count()) +
                               " seconds while the run waited for " + waits_.back() +
                               "; the statement was cancelled and the connection closed (a pooler, "
                               "proxy or server that keeps the connection but does not answer)";
        }
        if (PGcancel *cancel = std::exchange(cancel_, nullptr)) {
            std::thread([cancel] {
                char reason[256];
                PQcancel(cancel, reason, sizeof reason);
                PQfreeCancel(cancel);
            }).detach();
        }
        const int socket = PQsocket(conn_);
        if (socket >= 0) {
#ifdef _WIN32
            ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
            ::shutdown(socket, SHUT_RDWR);
#endif
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    PGconn *conn_;
    PGcancel *cancel_;
    const std::chrono::seconds limit_;
    std::vector<std::string> waits_;
    std::chrono::steady_clock::time_point since_;
    bool fired_ = false;
    bool stop_ = false;
    std::thread thread_;
};

namespace {

// The deadline of each open connection of open_connection's.
std::mutex watched_mutex;
std::map<const pqxx::connection_base *, std::weak_ptr<Watchdog>> watched;

}  // namespace

ServerWait::ServerWait(pqxx::connection_base &connection, std::string what) {
    {
        std::lock_guard lock(watched_mutex);
        if (const auto found = watched.find(&connection); found != watched.end())
            watchdog_ = found->second.lock();
    }
    if (watchdog_)
        watchdog_->begin(std::move(what));
}

ServerWait::~ServerWait() {
    if (watchdog_)
        watchdog_->end();
}

Connection::Connection(const ConnectionSettings &settings, Keywords network)
    : PolicyHolder(settings, std::move(network)), pqxx::connection_base(policy) {
    init();
    quiet_ = std::make_unique<QuietNotices>(*this);
    if (PGconn *opened = policy.opened()) {
        watchdog_ = std::make_shared<Watchdog>(opened, answer_limit());
        std::lock_guard lock(watched_mutex);
        watched[this] = watchdog_;
    }
}

Connection::~Connection() noexcept {
    {
        std::lock_guard lock(watched_mutex);
        watched.erase(this);
    }
    close();
    watchdog_.reset();
}

}  // namespace gatetally
