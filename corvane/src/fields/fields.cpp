// The report list's own check, zero padding and the cutting of fields out of
// a record.
#include "fields.h"

namespace corvane {

bool report_is_readable(const CorvaneReport *report) {
    if (report == nullptr || report->count < 0)
        return false;
    return report->count == 0 || report->lines != nullptr;
}

std::string zero_pad(std::string_view s, size_t width) {
    std::string out;
    if (s.size() < width)
        out.assign(width - s.size(), '0');
    out.append(s);
    return out;
}

std::string zero_pad(int64_t value, size_t width) {
    return zero_pad(std::to_string(value), width);
}

std::string_view cut(std::string_view s, size_t first, size_t last) {
    if (first == 0 || first > s.size() || last < first)
        return {};
    return s.substr(first - 1, last - first + 1);
}

}  // namespace corvane
