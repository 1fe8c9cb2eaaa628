// The few types that the modules of the tool's core share: the error that
// ends a run and the clock that names its report files.
#pragma once

#include <functional>
#include <stdexcept>

namespace gatetally {

// A run that ended early; what() is the message shown to the operator.
// Work committed before it stays.
class RunError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A run that ended because one of its inputs (the server file) can't be read
// or does not hold what it must.
class InputError : public RunError {
  public:
    using RunError::RunError;
};

// The local hour and minute at which a report file is named.
struct HourMinute {
    int hour = 0;
    int minute = 0;
};
using Clock = std::function<HourMinute()>;

}  // namespace gatetally
