// The terminal settlement report file: the readers of a report record, the
// file's name, header and content, and the plan of one group's file.
#include "report_file.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace gatetally {

std::string zero_pad(std::string text, std::size_t width) {
    // The test also guards the subtraction: sizes are unsigned, so a text longer than `width`
    // would wrap to a huge count.
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

namespace {

// Positions count from 1 and `last` is included. A record of 20 characters asked for 19 to 26
// gives its last two; one of 18 gives none. The result points into `text` and must not outlive it.
std::string_view characters(std::string_view text, std::size_t first, std::size_t last) {
    if (text.size() < first)
        return {};
    return text.substr(first - 1, last - first + 1);
}

}  // namespace

void ExtMidTidFromReport(std::string_view Rept, std::string &MID, std::string &TID) {
    MID = std::string(characters(Rept, 3, 18));
    TID = std::string(characters(Rept, 19, 26));
}

std::optional<std::int32_t> ExtractAmount(std::string_view Rept) {
    std::string_view digits = characters(Rept, 57, 64);
    if (digits.empty())
        return std::nullopt;
    // Unsigned, so that shifting into the top bit is well defined; eight digits fill the 32 bits
    // exactly.
    std::uint32_t pattern = 0;
    for (char c : digits) {
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else
            return std::nullopt;
        // Each digit moves the earlier ones up four bits: 0000C350 ends as 50000. A record cut
        // inside the field gives the number its remaining digits spell.
        pattern = (pattern << 4) | static_cast<std::uint32_t>(value);
    }
    return static_cast<std::int32_t>(pattern);
}

std::string group_index_text(int IndexNya) {
    return zero_pad(std::to_string(IndexNya), 2);
}

bool is_safe_name_piece(std::string_view piece) {
    // Taken as unsigned char, so bytes from 0x80 up, as in UTF-8 names, do not turn negative and
    // fail the control test. That test also stops a NUL, which strchr would find as the list's
    // terminator. An empty piece passes.
    for (unsigned char c : piece) {
        if (c < 0x20 || c == 0x7F)
            return false;
        if (std::strchr("/\\<>:\"|?*", c) != nullptr)
            return false;
    }
    return true;
}

std::string report_file_name(const Day &day, HourMinute time, int IndexNya, std::string_view MID,
                             std::string_view TID) {
    char hhnn[8];
    std::snprintf(hhnn, sizeof hhnn, "%02d%02d", time.hour, time.minute);
    return compact_text(day) + hhnn + group_index_text(IndexNya) + zero_pad(std::string(MID), 16) +
           zero_pad(std::string(TID), 8) + "01" + "001" + ".txt";
}

// 12 records totalling 50000 give 0120000050000. A count of 1000 or more is not cut and makes the
// header longer.
std::string report_header(std::size_t count, std::int64_t total) {
    return zero_pad(std::to_string(count), 3) + zero_pad(std::to_string(total), 10);
}

std::string report_file_content(const std::string &header,
                                const std::vector<std::string> &records) {
    // Sized once: grown line by line, a large group's bytes would be copied
    // at every doubling and end in up to twice the room they need.
    std::size_t size = header.size() + 2;
    for (const auto &record : records)
        size += record.size() + 2;
    std::string content;
    content.reserve(size);
    content.append(header).append("\r\n");
    for (const auto &record : records)
        content.append(record).append("\r\n");
    return content;
}

ReportPlan plan_report(const Day &day, HourMinute named_at, int IndexNya,
                       const std::vector<std::string> &StrConten) {
    ReportPlan plan;
    // Only the first record names the file. An empty group leaves both parts empty, and padding
    // turns them into zeros.
    ExtMidTidFromReport(StrConten.empty() ? std::string{} : StrConten.front(), plan.LastMID,
                        plan.LastTID);
    // The sum is 64 bits wide, so many 32-bit amounts can pass the range of one. It must be
    // complete before the header is built from it below.
    for (const auto &record : StrConten)
        plan.TotAmt += ExtractAmount(record).value_or(0);
    plan.records = StrConten.size();
    plan.FileName = report_file_name(day, named_at, IndexNya, plan.LastMID, plan.LastTID);
    plan.content = report_file_content(report_header(plan.records, plan.TotAmt), StrConten);
    return plan;
}

}  // namespace gatetally
