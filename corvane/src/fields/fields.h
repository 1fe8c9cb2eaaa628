// What the writers read and form: the caller's report list and texts as the
// exports pass them in, characters cut from a record by their positions, and
// zero padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane.h"

namespace corvane {

// Read-only view of the caller's report list; a NULL line reads as empty.
class Records {
  public:
    explicit Records(const CorvaneReport &report) : report_(report) {}
    size_t size() const { return static_cast<size_t>(report_.count); }
    std::string_view operator[](size_t i) const {
        const char *line = report_.lines[i];
        return line ? std::string_view(line) : std::string_view();
    }

  private:
    const CorvaneReport &report_;
};

// True when the list itself can be read: not NULL, count not negative, lines
// present when count is above 0.
bool report_is_readable(const CorvaneReport *report);

// A NULL text argument reads as the empty text.
inline std::string_view text(const char *s) {
    return s ? std::string_view(s) : std::string_view();
}

// Zero padding: '0' characters in front while shorter than width; never cut.
std::string zero_pad(std::string_view s, size_t width);
std::string zero_pad(int64_t value, size_t width);

// Characters first..last (1-based, inclusive) of s, fewer where s is shorter.
std::string_view cut(std::string_view s, size_t first, size_t last);

}  // namespace corvane
