// A network that falls silent, for the crash tests: a TCP proxy on
// 127.0.0.1 that forwards between the tool and the database server and, on
// command, stops passing anything in either direction without closing
// anything: no byte, no FIN, no RST.
//
// A proxy that merely stops forwarding would not be silent: the kernel would
// still acknowledge what the tool sends and answer its keepalive probes, so
// the tool's connections would look alive for ever. So the proxy listens in
// a network namespace of its own (its thread leaves the test's), where the
// tool is started too (nsenter --net=netns_path()), and on silence it also
// takes that namespace's loopback down: from then on not even an
// acknowledgement passes, as when a cable is pulled or a router drops
// everything. Its connections to the server stay in the test's namespace.
//
// Creating the namespace needs root; available() says whether it could.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace gatetally::crash_support {

class SilentProxy {
  public:
    // Forwards to the server at 127.0.0.1:`server_port`.
    explicit SilentProxy(int server_port);
    ~SilentProxy();
    SilentProxy(const SilentProxy &) = delete;
    SilentProxy &operator=(const SilentProxy &) = delete;

    // Whether it runs; else why not (not root, for one).
    bool available() const { return error_.empty(); }
    const std::string &why_not() const { return error_; }

    // Where the tool connects: 127.0.0.1 and this port, inside the namespace.
    int port() const { return port_; }
    // The namespace, for nsenter --net=.
    std::string netns_path() const;

    // Silent from now on.
    void silence();
    // Silent as soon as it has passed a COMMIT to the server: the server
    // commits, and its answer never reaches the tool.
    void silence_after_commit();
    // Hangs from now on: forwards nothing, but keeps every connection open
    // and its namespace's loopback up, so that the kernel still
    // acknowledges what the tool sends and answers its keepalive probes, as
    // a pooler or proxy that hangs does. New connections are taken by the
    // kernel and never answered.
    void hang();
    // Hangs as soon as it has passed a COMMIT to the server.
    void hang_after_commit();
    // Whether it has fallen silent (or hangs).
    bool silent();
    // Passes again (after silence() or hang()). The connections that were cut off are ended on both
    // sides, as the server ends the sessions of a client that stopped
    // answering (their client has given up on them).
    void heal();

  private:
    void serve(int server_port);

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::string error_;
    int port_ = 0;
    int pid_ = 0, tid_ = 0;
    // Commands, for the proxy's thread.
    bool stop_ = false;
    bool silence_now_ = false, after_commit_ = false, heal_now_ = false;
    bool acknowledging_ = false;  // the silence to come is a hang
    bool silent_ = false;
};

}  // namespace gatetally::crash_support
