// Days as the tool reads and writes them: the database's ISO text, the
// file name's and the log's forms, and the following day.
#include "day.h"

#include <cstdio>
#include <ctime>

namespace gatetally {

namespace {

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table directly; parse_iso_day checks that before it
// calls.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Refuses signs and blanks as well as letters. The sum has no overflow check: callers pass at most
// four digits.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<Day> parse_iso_day(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto year = digits(text.substr(0, 4));
    auto month = digits(text.substr(5, 2));
    auto day = digits(text.substr(8, 2));
    // The month's range is tested before days_in_month uses it as an index. 2024-02-29 passes,
    // 2023-02-29 gives nullopt.
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 ||
        *day > days_in_month(*year, *month))
        return std::nullopt;
    return Day{*year, *month, *day};
}

std::string iso_text(const Day &day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
    return text;
}

std::string compact_text(const Day &day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", day.year, day.month, day.day);
    return text;
}

std::string short_date_text(const Day &day) {
    std::tm tm{};
    tm.tm_year = day.year - 1900;
    tm.tm_mon = day.month - 1;
    tm.tm_mday = day.day;
    // Noon keeps the day clear of clock changes around midnight, and -1 leaves daylight saving for
    // mktime to work out.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    // mktime may rewrite its argument, so it gets a copy, and only the weekday and day of the year
    // are taken back.
    std::tm normalised = tm;
    if (std::mktime(&normalised) != static_cast<std::time_t>(-1))
        tm.tm_wday = normalised.tm_wday, tm.tm_yday = normalised.tm_yday;
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%x", &tm);
    // strftime returns 0 when the text does not fit, leaving the buffer unusable.
    return length ? std::string(text, length) : iso_text(day);
}

// Expects a valid day: 2024-02-28 gives 2024-02-29, 2023-02-28 gives 2023-03-01, 2023-12-31 gives
// 2024-01-01.
Day next_day(const Day &day) {
    if (day.day < days_in_month(day.year, day.month))
        return {day.year, day.month, day.day + 1};
    if (day.month < 12)
        return {day.year, day.month + 1, 1};
    return {day.year + 1, 1, 1};
}

}  // namespace gatetally
