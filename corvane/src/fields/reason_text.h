// The sentence the command line prints for a result: why the call failed,
// with the system's own words where the failure has them.
#pragma once

#include <string>

#include "result.h"

namespace corvane {

// One sentence on why the call failed: "the disk is full", ...
std::string reason_text(const Result &result);

}  // namespace corvane
