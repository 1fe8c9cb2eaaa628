#include "writers.h"

namespace corvane {

// Not built yet: fails without touching the file system.
int32_t settle_bri(Clock, sv, sv, sv, sv, const Records &) noexcept {
    return 1;
}

}  // namespace corvane
