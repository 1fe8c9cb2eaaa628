#include "crash_points.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform.h"
#include "run_types.h"

namespace gatetally {

CrashPoints CrashPoints::from_environment() {
    CrashPoints points;
    const char *at = std::getenv("GATETALLY_CRASH_AT");
    if (at == nullptr || *at == '\0')
        return points;
    const std::string text = at;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        throw RunError("GATETALLY_CRASH_AT must read STEP:GROUP");
    points.step_ = text.substr(0, colon);
    points.index_ = std::atoi(text.c_str() + colon + 1);
    const char *mode = std::getenv("GATETALLY_CRASH_MODE");
    points.pause_ = mode != nullptr && std::string_view(mode) == "pause";
    if (points.pause_) {
        const char *file = std::getenv("GATETALLY_CRASH_PAUSE_FILE");
        if (file == nullptr || *file == '\0')
            throw RunError("GATETALLY_CRASH_MODE=pause needs GATETALLY_CRASH_PAUSE_FILE");
        points.pause_file_ = file;
    }
    return points;
}

void CrashPoints::reach(std::string_view step, int index) const {
    if (index != index_ || step != step_)
        return;
    if (!pause_)
        platform::end_process_now();
    { std::ofstream announce(pause_file_); }
    std::error_code ec;
    while (std::filesystem::exists(pause_file_, ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace gatetally
