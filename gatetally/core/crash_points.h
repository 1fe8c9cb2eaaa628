// Test-only stops inside the settlement of one group, for the crash tests:
// with GATETALLY_CRASH_AT=STEP:GROUP in the environment the run either ends
// its own process at once with SIGKILL when group GROUP (its index in the
// run, from 1) reaches STEP (GATETALLY_CRASH_MODE unset or "kill"), or
// creates the file GATETALLY_CRASH_PAUSE_FILE there and waits until the test
// removes it ("pause"), so that the test can stop the database server or kill
// the process from outside at exactly that moment. Unset, nothing happens.
//
// Steps, in the order a group passes them:
//   claimed          the payments are marked inside the group's transaction
//   pending-written  the report file is on disk under its pending name
//   pending-flushed  the report folder is flushed
//   committed        the transaction is committed
//   final-named      the report file has its final name too
// and, where the groups are claimed on connections of their own, the
// claimed step is passed when the group's turn comes; before that:
//   worker-opened    worker GROUP (from 1) has opened its connection
//   claimed-ahead    the payments are marked on the worker's connection,
//                    while the groups before it may still be in progress
//   day-read-ahead   the candidates of day GROUP (the run's days, from 1)
//                    are read on the run's connection, ahead of its claims
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace gatetally {

class CrashPoints {
  public:
    // Reads the environment.
    static CrashPoints from_environment();

    // Called by the run at each step of group `index`.
    void reach(std::string_view step, int index) const;

  private:
    std::string step_;
    int index_ = 0;
    bool pause_ = false;
    std::filesystem::path pause_file_;
};

}  // namespace gatetally
