// The local hour and minute at which a report file is named: what the
// platform layer reads of the local clock (local_hour_minute), and what the
// core's clock gives the run (run_types.h).
#pragma once

namespace gatetally {

struct HourMinute {
    int hour = 0;
    int minute = 0;
};

}  // namespace gatetally
