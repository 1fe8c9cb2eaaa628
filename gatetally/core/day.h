// A calendar day of the settlement groups, and the ways the tool writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gatetally {

struct Day {
    int year = 0;
    int month = 0;
    int day = 0;
    friend bool operator==(const Day &, const Day &) = default;
};

// Reads "YYYY-MM-DD" (the session's ISO date output); nullopt for anything else.
std::optional<Day> parse_iso_day(std::string_view text);
// "YYYY-MM-DD": the day bounds sent to the database.
std::string iso_text(const Day &day);
// "YYYYMMDD": the day piece of a report file name.
std::string compact_text(const Day &day);
// The day in the process's short date format (the LC_TIME locale's %x).
std::string short_date_text(const Day &day);
// The calendar day after `day`.
Day next_day(const Day &day);

}  // namespace gatetally
