#include "writers.h"

namespace corvane {

// Not built yet: fails without touching the file system.
int32_t settle_single(Clock, sv, sv, sv, sv, sv, const IssuerTotals &, const Records &,
                      std::string &) noexcept {
    return 1;
}

}  // namespace corvane
