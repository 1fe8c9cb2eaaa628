// Generate_Settlement_BCA under fuzzing: a successful call leaves
// "BULKFILE02", one detail record per report record with its fields cut and
// rearranged, and the trailer, with no line end anywhere. Records whose
// amount fields are signed 32-bit decimal integers always succeed; their
// total is written whole, however long (three amounts of -420999984 make the
// eleven characters -1262999952).
#include <algorithm>
#include <charconv>

#include "harness.h"

using namespace corvane::fuzz;

namespace {

// One field of the detail record: a constant (C), the zero-padded record
// count (N), record characters first..last followed by a suffix (R), or the
// merchant ID, characters 124..135 zero-padded to 15 (M).
struct Field {
    char kind;
    const char *text;
    size_t first, last;
};

const Field kDetail[] = {
    {'C', "0220", 0, 0}, {'R', "", 1, 16},    {'R', "", 162, 165}, {'R', "00", 47, 56},
    {'N', "", 0, 0},     {'R', "", 31, 36},   {'R', "", 27, 30},   {'C', "021", 0, 0},
    {'C', "006", 0, 0},  {'C', "00", 0, 0},   {'R', "", 136, 143}, {'M', "", 124, 135},
    {'N', "", 0, 0},     {'R', "", 57, 57},   {'R', "", 7, 8},     {'R', "", 17, 22},
    {'R', "", 1, 16},    {'R', "00", 37, 46}, {'R', "", 7, 16},    {'R', "", 74, 89},
    {'R', "", 114, 119}, {'R', "", 106, 113}, {'R', "", 90, 105},  {'R', "", 66, 73},
    {'R', "", 120, 123}, {'R', "", 144, 159}, {'R', "", 23, 26},   {'R', "", 58, 65},
    {'R', "", 160, 161}, {'R', "", 166, 185},
};

// The sum of characters first..last of every record, each read as a signed
// 32-bit decimal integer (a leading + or -, then digits); nullopt when a
// field is anything else.
std::optional<int64_t> signed_total(const std::vector<std::string_view> &records, size_t first,
                                    size_t last) {
    int64_t total = 0;
    for (auto record : records) {
        std::string_view field = cut(record, first, last);
        if (!field.empty() && field[0] == '+') {
            field.remove_prefix(1);
            if (!field.empty() && field[0] == '-')
                return std::nullopt;
        }
        int32_t value = 0;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (field.empty() || ec != std::errc() || end != field.data() + field.size())
            return std::nullopt;
        total += value;
    }
    return total;
}

std::string_view last4(std::string_view s) {
    return s.size() < 4 ? s : s.substr(s.size() - 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCall call(data, size, 4, false);
    int32_t result = call.run(
        [&] {
            if (const auto *memory = files::context())
                return corvane::call_bca(*memory, call.arg(0), call.arg(1), call.arg(2),
                                         call.arg(3), call.report());
            return Generate_Settlement_BCA(call.arg(0), call.arg(1), call.arg(2), call.arg(3),
                                           call.report());
        },
        1);
    std::string_view date = call.text(0), terminal = call.text(1), batch = call.text(2),
                     time = call.text(3);
    std::string base =
        std::string(date) + std::string(terminal) + std::string(batch) + std::string(time);
    const auto records = call.records();

    std::optional<int64_t> total = signed_total(call.records(), 47, 56);

    auto file = call.settled(result, "SettlementBCA", base, ".txn", false);
    if (!file) {
        if (!call.bad_list() && safe_base_name(base) && total)
            expect(base.size() + 4 > 255, "valid call returned 1");
        return 0;
    }

    const std::string count = zero_pad(static_cast<int64_t>(records.size()), 6);
    std::string expected = "BULKFILE02", mid;
    for (auto record : records) {
        for (const Field &f : kDetail) {
            if (f.kind == 'C')
                expected += f.text;
            else if (f.kind == 'N')
                expected += count;
            else if (f.kind == 'M')
                expected += mid = zero_pad(cut(record, f.first, f.last), 15);
            else
                expected.append(cut(record, f.first, f.last)).append(f.text);
        }
    }
    std::string trailer = "0500" + std::string(terminal) + mid + zero_pad(batch, 6) +
                          zero_pad(static_cast<int64_t>(records.size()), 3);
    const std::string tail = std::string(time) + std::string(last4(date)) +
                             std::string(date.substr(0, 4)) + std::string(182, ' ');
    if (!total) {
        // An amount the writer accepted in a spelling the model does not
        // know: everything but the trailer's sales amount must still match,
        // and that is a decimal total, zero-padded in front (of its sign
        // too) to ten characters and longer where it needs more, then "00".
        const size_t at = expected.size() + trailer.size();
        expect(file->size() >= at + 12 + tail.size(), "BCA file too short");
        expect_bytes(file->substr(0, at), expected + trailer, "BCA file");
        const std::string_view amount =
            std::string_view(*file).substr(at, file->size() - at - tail.size());
        std::string_view number = amount.substr(0, amount.size() - 2);
        number.remove_prefix(std::min(number.find_first_not_of('0'), number.size()));
        if (!number.empty() && number[0] == '-')
            number.remove_prefix(1);
        expect(amount.substr(amount.size() - 2) == "00" &&
                   number.find_first_not_of("0123456789") == number.npos,
               "BCA trailer: the sales amount is not a decimal total and 00");
        expected = file->substr(0, at + amount.size());
        trailer.clear();
    } else {
        trailer += zero_pad(*total, 10) + "00";
    }
    trailer += tail;
    expect_bytes(*file, expected + trailer, "BCA file");
    // The checker reads the fields at their standard widths: full records, an
    // 8-character terminal, a 6-character time, a batch of at most 6.
    bool standard = terminal.size() == 8 && time.size() == 6 && batch.size() <= 6 &&
                    date.size() >= 4 && records.size() < 1000;
    for (auto record : records)
        standard = standard && record.size() >= 185;
    if (standard)
        expect_verified(corvane::verify::Layout::BCA, *file, call.day(), records.size());
    return 0;
}
