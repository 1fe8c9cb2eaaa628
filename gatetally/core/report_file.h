// The terminal settlement report file of one (day, POS) group: its name, its
// header and records, the readers of a report record, and its safe saving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "day.h"
#include "run_types.h"

namespace gatetally {

// '0' in front while `text` is shorter than `width`; a longer text stays whole.
std::string zero_pad(std::string text, std::size_t width);

// MID: characters 3 to 18 of the record; TID: characters 19 to 26 (fewer or
// none where the record is shorter).
void ExtMidTidFromReport(std::string_view Rept, std::string &MID, std::string &TID);

// Characters 57 to 64 as one hexadecimal number, most significant digit
// first, its 32-bit pattern taken as a signed value (FFFFFFFF is -1).
// nullopt when there are no such digits or one of them is not hexadecimal.
std::optional<std::int32_t> ExtractAmount(std::string_view Rept);

// The group index as it stands in the file name: 01, 02, ..., 99, 100, ...
std::string group_index_text(int IndexNya);

// A name piece taken from a record may not leave the report folder or be
// unusable as a file name: no path separator, control character or one of
// < > : " | ? *.
bool is_safe_name_piece(std::string_view piece);

// Day (YYYYMMDD), time (hhnn), group index, MID padded to 16, TID padded to 8,
// "01", "001", ".txt".
std::string report_file_name(const Day &day, HourMinute time, int IndexNya, std::string_view MID,
                             std::string_view TID);

// Number of records (3 digits) and their total (10 digits), both zero-padded.
std::string report_header(std::size_t count, std::int64_t total);

// The header, then every record, each line ending in CR LF.
std::string report_file_content(const std::string &header, const std::vector<std::string> &records);

// One group's report file as it will be written: the run and the dry run
// both take it from here, so the dry run names exactly the files a run
// writes.
struct ReportPlan {
    std::string LastMID, LastTID;  // of the first record, before padding
    std::int64_t TotAmt = 0;       // the total of the records' amounts
    std::size_t records = 0;       // how many records the file holds
    std::string FileName;
    std::string content;  // header and records, as saved
};
// `StrConten` are the group's records in the order its claim returned them;
// every one of them must have amount digits (unfit_records passed).
ReportPlan plan_report(const Day &day, HourMinute named_at, int IndexNya,
                       const std::vector<std::string> &StrConten);

}  // namespace gatetally
