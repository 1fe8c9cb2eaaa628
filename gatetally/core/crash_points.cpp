// The crash tests' switch: the step and group to stop at, read from the
// environment, and the stop itself.
#include "crash_points.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform.h"
#include "run_types.h"

namespace gatetally {

std::string_view crash_step_name(CrashStep step) {
    // The value itself is the index, so a step added to the enum needs its entry at the same place
    // in the table.
    return kCrashSteps[static_cast<std::size_t>(step)].name;
}

CrashPoints CrashPoints::from_environment() {
    // With the switch compiled out or the variable unset or empty, step_ stays empty and reach()
    // returns at once.
    CrashPoints points;
#ifdef GATETALLY_CRASH_POINTS
    const char *at = std::getenv("GATETALLY_CRASH_AT");
    if (at == nullptr || *at == '\0')
        return points;
    const std::string text = at;
    // For "committed:3" the colon is at 9, so the name is "committed" and the text from 10 on
    // gives index 3.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw RunError("GATETALLY_CRASH_AT must read STEP:GROUP");
    const std::string_view name = std::string_view(text).substr(0, colon);
    for (const auto &entry : kCrashSteps)
        if (entry.name == name)
            points.step_ = entry.step;
    if (!points.step_) {
        std::string known;
        for (const auto &entry : kCrashSteps)
            known += (known.empty() ? "" : ", ") + std::string(entry.name);
        throw RunError("GATETALLY_CRASH_AT names no step of a run (" + known + ")");
    }
    points.index_ = std::atoi(text.c_str() + colon + 1);
    const char *mode = std::getenv("GATETALLY_CRASH_MODE");
    points.pause_ = mode != nullptr && std::string_view(mode) == "pause";
    if (points.pause_) {
        const char *file = std::getenv("GATETALLY_CRASH_PAUSE_FILE");
        if (file == nullptr || *file == '\0')
            throw RunError("GATETALLY_CRASH_MODE=pause needs GATETALLY_CRASH_PAUSE_FILE");
        points.pause_file_ = file;
    }
#endif
    return points;
}

void CrashPoints::reach(CrashStep step, int index) const {
    // The empty check comes first because *step_ may be read only when a step is set.
    if (!step_ || index != index_ || step != *step_)
        return;
    // Without a pause pause_file_ is empty, so the code below relies on this call not returning.
    if (!pause_)
        platform::end_process_now();
    { std::ofstream announce(pause_file_); }
    // With an error code, a failed lookup counts as a removed file and ends the wait instead of
    // throwing.
    std::error_code ec;
    while (std::filesystem::exists(pause_file_, ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace gatetally
