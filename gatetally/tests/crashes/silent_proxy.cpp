// A proxy to the test server in a network namespace of its own, which can
// fall silent: nothing forwarded, not even an acknowledgement.
#include "silent_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace gatetally::crash_support {

namespace {

// A file descriptor closed with its owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so exactly one object closes the descriptor. Declaring the moves
    // also rules out copies.
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Calling it twice is harmless, since the second call finds -1. serve relies on this when it
    // resets a pair's descriptors before the pair is destroyed.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

std::string failed(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Brings the loopback of the calling thread's namespace up or down, through
// a socket of that namespace.
bool set_loopback(int control, bool up) {
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that the write back changes IFF_UP and leaves the
    // others as they were.
    if (::ioctl(control, SIOCGIFFLAGS, &request) != 0)
        return false;
    if (up)
        request.ifr_flags |= IFF_UP;
    else
        request.ifr_flags &= ~IFF_UP;
    return ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
}

// Adds O_NONBLOCK to the flags already set. take and give depend on it: they loop until the call
// reports EAGAIN, and on a blocking socket they would stall the proxy's only thread.
void non_blocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One connection of the tool with its connection to the server.
struct Pair {
    Fd tool, server;
    // Bytes read from one side that the other has not yet accepted. They survive from round to
    // round.
    std::string to_server, to_tool;
    bool cut = false;  // open when the proxy fell silent
};

// Reads what `from` has into `into`; false at its end or on an error.
bool take(int from, std::string &into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got > 0) {
            // Bytes that came before the end stay in `into` even when the result is false, so the
            // caller can still pass them on.
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Writes what `from` holds to `to` as far as it takes it; false on an error.
bool give(int to, std::string &from) {
    while (!from.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the whole test process.
        const ssize_t put = ::send(to, from.data(), from.size(), MSG_NOSIGNAL);
        if (put > 0) {
            from.erase(0, static_cast<std::size_t>(put));
            continue;
        }
        // The socket's buffer is full. What is left stays in `from`, and serve then polls for
        // POLLOUT until it is gone.
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (put < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

}  // namespace

SilentProxy::SilentProxy(int server_port) {
    // Started in the body, not in the initialiser list, because serve uses the mutex and flags
    // declared after thread_, which must exist first.
    thread_ = std::thread([this, server_port] { serve(server_port); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return started_; });
    // On failure serve has already returned, so the thread is joined here and the destructor finds
    // nothing to join.
    if (!error_.empty()) {
        lock.unlock();
        thread_.join();
    }
}

SilentProxy::~SilentProxy() {
    {
        std::lock_guard lock(mutex_);
        // The loop looks at this once a round, and its poll waits at most 20 ms.
        stop_ = true;
    }
    if (thread_.joinable())
        thread_.join();
}

std::string SilentProxy::netns_path() const {
    // Names the thread, not just the process, because only serve's thread has left the test's
    // namespace. With pid 812 and tid 815 the path is /proc/812/task/815/ns/net.
    return "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid_) + "/ns/net";
}

void SilentProxy::silence() {
    std::lock_guard lock(mutex_);
    // Only a request: the loop acts on it in its next round, and silent() tells when it has.
    silence_now_ = true;
}

void SilentProxy::silence_after_commit() {
    std::lock_guard lock(mutex_);
    after_commit_ = true;
}

void SilentProxy::hang() {
    std::lock_guard lock(mutex_);
    // Set under the same lock as the request, so the loop cannot see the silence without knowing
    // that the loopback must stay up.
    acknowledging_ = true;
    silence_now_ = true;
}

void SilentProxy::hang_after_commit() {
    std::lock_guard lock(mutex_);
    acknowledging_ = true;
    after_commit_ = true;
}

bool SilentProxy::silent() {
    std::lock_guard lock(mutex_);
    return silent_;
}

void SilentProxy::heal() {
    // With no thread running, nothing would clear heal_now_ and the wait below would never end.
    if (!available())
        return;
    std::unique_lock lock(mutex_);
    heal_now_ = true;
    // Done within a round of the proxy's loop.
    ready_.wait(lock, [&] { return !heal_now_ || stop_; });
}

void SilentProxy::serve(int server_port) {
    auto start = [&](std::string error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        started_ = true;
        ready_.notify_all();
    };
    // The test's namespace, where the server connections are made, and one
    // of the thread's own.
    Fd outside(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    // Opened before unshare, since afterwards the same path names the new namespace.
    if (!outside)
        return start(failed("open /proc/thread-self/ns/net"));
    if (::unshare(CLONE_NEWNET) != 0)
        return start(failed("unshare(CLONE_NEWNET), which needs root"));
    Fd inside(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!inside || !control || !set_loopback(control.get(), true))
        return start(failed("the namespace's loopback"));
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return start(failed("the proxy's listener"));
    non_blocking(listener.get());
    {
        // Filled in before start() releases the constructor, so port() and netns_path() can read
        // them without the lock.
        std::lock_guard lock(mutex_);
        port_ = ntohs(address.sin_port);
        pid_ = static_cast<int>(::getpid());
        tid_ = static_cast<int>(::gettid());
    }
    start({});

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(server_port));
    // A socket of the test's namespace: the namespace is the one the thread
    // is in when the socket is made.
    auto outside_socket = [&] {
        ::setns(outside.get(), CLONE_NEWNET);
        // A socket keeps the namespace it was made in, so the thread can go back at once and
        // connect later. Silence does not touch the loopback it uses.
        Fd made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::setns(inside.get(), CLONE_NEWNET);
        return made;
    };

    // A list, because `of` holds pointers to its elements while newly accepted pairs are appended.
    std::list<Pair> pairs;
    bool passing = true;
    bool after_commit = false;
    // Takes the mutex itself, so it must be called without it; hence the unlock before the
    // commands are carried out.
    auto fall_silent = [&] {
        passing = false;
        for (auto &pair : pairs)
            pair.cut = true;
        std::lock_guard lock(mutex_);
        if (!acknowledging_)
            set_loopback(control.get(), false);
        silent_ = true;
    };
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stop_)
                break;
            // If both are set, the silence comes first and the heal then ends it, cutting the
            // connections that were open.
            const bool now = silence_now_, heal = heal_now_;
            silence_now_ = false;
            if (after_commit_)
                after_commit = true;
            after_commit_ = false;
            lock.unlock();
            if (now && passing)
                fall_silent();
            if (heal) {
                pairs.remove_if([](const Pair &pair) { return pair.cut; });
                set_loopback(control.get(), true);
                passing = true;
                after_commit = false;
                // The flags change only once forwarding is possible again, so heal() returns to a
                // proxy that passes.
                lock.lock();
                silent_ = false;
                acknowledging_ = false;
                heal_now_ = false;
                ready_.notify_all();
            }
        }

        // While silent, new connections wait in the listener's backlog.
        std::vector<pollfd> polled{{listener.get(), static_cast<short>(passing ? POLLIN : 0), 0}};
        std::vector<Pair *> of;
        if (passing) {
            for (auto &pair : pairs) {
                // POLLOUT is asked for only with bytes waiting; an idle socket is nearly always
                // writable and would make poll return at once, every round.
                const short tool_events = POLLIN | (pair.to_tool.empty() ? 0 : POLLOUT);
                const short server_events = POLLIN | (pair.to_server.empty() ? 0 : POLLOUT);
                polled.push_back({pair.tool.get(), tool_events, 0});
                polled.push_back({pair.server.get(), server_events, 0});
                of.push_back(&pair);
            }
        }
        if (::poll(polled.data(), polled.size(), 20) < 0)
            continue;

        if (passing && (polled[0].revents & POLLIN)) {
            for (;;) {
                Fd tool(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!tool)
                    break;
                Fd to(outside_socket());
                if (!to ||
                    ::connect(to.get(), reinterpret_cast<sockaddr *>(&server), sizeof server) != 0)
                    continue;  // the tool sees its connection closed
                non_blocking(tool.get());
                non_blocking(to.get());
                pairs.push_back(Pair{std::move(tool), std::move(to), {}, {}, false});
            }
        }
        for (std::size_t i = 0; i < of.size() && passing; ++i) {
            Pair &pair = *of[i];
            // Slot 0 is the listener and each pair takes two slots: pair 2 has the tool at 5 and
            // the server at 6.
            const short from_tool = polled[1 + 2 * i].revents;
            const short from_server = polled[2 + 2 * i].revents;
            bool open = true;
            if (from_tool & (POLLIN | POLLHUP | POLLERR)) {
                const std::size_t before = pair.to_server.size();
                open = take(pair.tool.get(), pair.to_server) && open;
                // The COMMIT as the tool sends it: a simple query.
                static const std::string commit("COMMIT\0", 7);
                // The pattern is 7 bytes with its closing zero, so the search starts 6 bytes
                // before the new data to catch one whose beginning was still waiting. With 10
                // bytes waiting it starts at 4.
                if (after_commit && pair.to_server.find(commit, before >= 6 ? before - 6 : 0) !=
                                        std::string::npos) {
                    // Passed on whole before the silence.
                    pollfd out{pair.server.get(), POLLOUT, 0};
                    while (!pair.to_server.empty() && give(pair.server.get(), pair.to_server))
                        ::poll(&out, 1, 20);
                    fall_silent();
                    break;
                }
            }
            if (from_server & (POLLIN | POLLHUP | POLLERR))
                open = take(pair.server.get(), pair.to_tool) && open;
            // `&& open` comes last so that the call is made even when a side has already ended.
            open = give(pair.server.get(), pair.to_server) && open;
            open = give(pair.tool.get(), pair.to_tool) && open;
            if (!open) {
                // One side ended: so does the other, once it has what came.
                give(pair.tool.get(), pair.to_tool);
                give(pair.server.get(), pair.to_server);
                // An empty `tool` marks the pair for removal after the loop.
                pair.tool.reset();
                pair.server.reset();
            }
        }
        pairs.remove_if([](const Pair &pair) { return !pair.tool; });
    }
    // Comes before the sockets are closed on return, so that their ends can reach the tool even
    // after a silence.
    set_loopback(control.get(), true);
    std::lock_guard lock(mutex_);
    ready_.notify_all();
}

}  // namespace gatetally::crash_support
