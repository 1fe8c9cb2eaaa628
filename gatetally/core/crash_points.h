// Test-only stops inside the settlement of one group, for the crash tests:
// with GATETALLY_CRASH_AT=STEP:GROUP in the environment the run either ends
// its own process at once with SIGKILL when group GROUP (its index in the
// run, from 1) reaches STEP (GATETALLY_CRASH_MODE unset or "kill"), or
// creates the file GATETALLY_CRASH_PAUSE_FILE there and waits until the test
// removes it ("pause"), so that the test can stop the database server or kill
// the process from outside at exactly that moment. Unset, nothing happens; a
// step that is not one of these stops the run at its start. The switch is
// built into the builds with tests only (GATETALLY_CRASH_POINTS): a shipped
// program never reads it.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace gatetally {

enum class CrashStep {
    // In the order a group passes them:
    claimed,          // the payments are marked inside the group's transaction
    pending_written,  // the report file is on disk under its pending name
    pending_flushed,  // the report folder is flushed
    committed,        // the transaction is committed
    final_named,      // the report file has its final name too
    // Where the groups are claimed on connections of their own, `claimed` is
    // passed when the group's turn comes; before that:
    worker_opened,   // worker GROUP (from 1) has opened its connection
    claimed_ahead,   // the payments are marked on the worker's connection,
                     // while the groups before it may still be in progress
    day_read_ahead,  // the candidates of day GROUP (the run's days, from 1)
                     // are read on the run's connection, ahead of its claims
};

struct CrashStepName {
    CrashStep step;
    std::string_view name;
};

// Every step with the name GATETALLY_CRASH_AT gives it.
inline constexpr std::array<CrashStepName, 8> kCrashSteps = {{
    {CrashStep::claimed, "claimed"},
    {CrashStep::pending_written, "pending-written"},
    {CrashStep::pending_flushed, "pending-flushed"},
    {CrashStep::committed, "committed"},
    {CrashStep::final_named, "final-named"},
    {CrashStep::worker_opened, "worker-opened"},
    {CrashStep::claimed_ahead, "claimed-ahead"},
    {CrashStep::day_read_ahead, "day-read-ahead"},
}};

// The steps of one group, in order.
inline constexpr std::array<CrashStep, 5> kGroupSteps = {
    CrashStep::claimed, CrashStep::pending_written, CrashStep::pending_flushed,
    CrashStep::committed, CrashStep::final_named};

std::string_view crash_step_name(CrashStep step);

class CrashPoints {
  public:
    // Reads the environment; throws RunError for a step it does not know.
    static CrashPoints from_environment();

    // Called by the run at each step of group `index`.
    void reach(CrashStep step, int index) const;

  private:
    std::optional<CrashStep> step_;
    int index_ = 0;
    bool pause_ = false;
    std::filesystem::path pause_file_;
};

}  // namespace gatetally
