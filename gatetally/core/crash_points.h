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
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace gatetally {

// The steps, in the order of kCrashSteps.
enum class CrashStep {
    claimed,
    pending_written,
    pending_flushed,
    committed,
    final_named,
    worker_opened,
    claimed_ahead,
    day_read_ahead,
};

struct CrashStepName {
    CrashStep step;
    std::string_view name;  // as GATETALLY_CRASH_AT gives it
    bool of_group;          // one of the steps every settled group passes
};

// Every step, once: the steps of one group first, in the order a group
// passes them, then those of the claims ahead.
inline constexpr auto kCrashSteps = std::to_array<CrashStepName>({
    // the payments are marked inside the group's transaction
    {CrashStep::claimed, "claimed", true},
    // the report file is on disk under its pending name
    {CrashStep::pending_written, "pending-written", true},
    // the report folder is flushed
    {CrashStep::pending_flushed, "pending-flushed", true},
    // the transaction is committed
    {CrashStep::committed, "committed", true},
    // the report file has its final name too
    {CrashStep::final_named, "final-named", true},
    // Where the groups are claimed on connections of their own, `claimed` is
    // passed once the group is claimed in its batch; before that:
    // worker GROUP (from 1) has opened its connection
    {CrashStep::worker_opened, "worker-opened", false},
    // the payments are marked on the worker's connection, while the groups
    // before it may still be in progress
    {CrashStep::claimed_ahead, "claimed-ahead", false},
    // the candidates of day GROUP (the run's days, from 1) are read on the
    // run's connection, ahead of its claims
    {CrashStep::day_read_ahead, "day-read-ahead", false},
});

// The table holds every step at the place of its value, so that a step is
// found by its value.
static_assert([] {
    for (std::size_t i = 0; i < kCrashSteps.size(); ++i)
        if (static_cast<std::size_t>(kCrashSteps[i].step) != i)
            return false;
    return true;
}());

// The steps of one group, in order.
inline constexpr auto kGroupSteps = [] {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const auto &entry : kCrashSteps)
            n += entry.of_group ? 1 : 0;
        return n;
    }();
    std::array<CrashStep, count> steps{};
    std::size_t at = 0;
    for (const auto &entry : kCrashSteps)
        if (entry.of_group)
            steps[at++] = entry.step;
    return steps;
}();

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
