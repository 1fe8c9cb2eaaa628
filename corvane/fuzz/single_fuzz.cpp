// Generate_Settlement_Single under fuzzing: a written file holds the header
// with count and total, one line per issuer with records, the record bodies
// and the trailer; the result and ValidationMessage follow the per-issuer
// checks against the caller's totals. With option T the caller passes the
// true tallies, so the result must be 0 (or 1 for an unreadable amount).

#include <algorithm>

#include "harness.h"

using namespace corvane::fuzz;

namespace {

// One row of the issuer table: label goes into the expected validation message, code is matched
// against a record's first character, and line opens the issuer's summary line in the file.
struct Issuer {
    const char *label;
    char code;
    const char *line;
};

// The order is fixed: row i pairs with the caller's totals 2*i (count) and 2*i+1 (amount), and
// sets the order of the summary lines. BCA, row 4, is checked against t[8] and t[9].
const Issuer kIssuers[7] = {{"MANDIRI", '0', "01"},  {"BNI", '3', "02"}, {"BRI", '2', "03"},
                            {"BRI Java", '1', "04"}, {"BCA", '5', "05"}, {"DKI", '4', "06"},
                            {"QDX", 'c', "07"}};

// Characters 450..457 as a 32-bit pattern taken as signed; nullopt when
// missing or not hexadecimal.
std::optional<int32_t> amount_of(std::string_view record) {
    auto bits = hex_bits(cut(record, 450, 457));
    if (!bits)
        return std::nullopt;
    // FFFFFFFF reads as -1, so an amount can lower a sum.
    return static_cast<int32_t>(*bits);
}

// The records' count and amount by issuer, and their whole amount; readable
// is false once a record's amount can't be read.
struct Tallies {
    bool readable = true;
    int64_t total = 0, counts[7] = {}, sums[7] = {};
};

template <typename Records>
Tallies tally(const Records &records) {
    Tallies t;
    for (auto record : records) {
        auto amount = amount_of(record);
        if (!amount) {
            t.readable = false;
            // The tallies stay partial from here, so the expected file is built only once readable
            // is known to be true.
            break;
        }
        // Counts every record, also one whose first character matches no issuer, so total can
        // differ from the sum of sums.
        t.total += *amount;
        for (int i = 0; i < 7; ++i) {
            if (!record.empty() && record[0] == kIssuers[i].code) {
                ++t.counts[i];
                t.sums[i] += *amount;
            }
        }
    }
    return t;
}

}  // namespace

// Tallies the records independently of the writer, runs the call, then rebuilds the expected
// result, message and file bytes from those tallies and compares them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCall call(data, size, 5, true);
    const auto &records = call.records();
    const Tallies tallies = tally(records);
    const bool readable = tallies.readable;
    const int64_t total = tallies.total;
    const int64_t *counts = tallies.counts, *sums = tallies.sums;
    if (call.auto_totals()) {
        std::vector<int64_t> t;
        // Count then amount for each issuer, the order in which the call takes its fourteen
        // totals.
        for (int i = 0; i < 7; ++i) {
            t.push_back(counts[i]);
            t.push_back(sums[i]);
        }
        call.set_totals(t);
    }

    const auto &t = call.totals();
    int32_t result = call.run(
        [&] {
            // With a context the body runs directly on its file layer; with null the exported
            // function is called instead.
            if (const auto *memory = files::context()) {
                int64_t totals[14];
                std::copy(t.begin(), t.end(), totals);
                return corvane::call_single(*memory, call.arg(0), call.arg(1), call.arg(2),
                                            call.arg(3), call.arg(4), totals, call.report(),
                                            call.message(), call.message_size());
            }
            return Generate_Settlement_Single(call.arg(0), call.arg(1), call.arg(2), call.arg(3),
                                              call.arg(4), t[0], t[1], t[2], t[3], t[4], t[5], t[6],
                                              t[7], t[8], t[9], t[10], t[11], t[12], t[13],
                                              call.report(), call.message(), call.message_size());
        },
        2);
    std::string base = std::string(call.text(0)) + std::string(call.text(1)) +
                       std::string(call.text(2)) + std::string(call.text(3)) + "0000_" +
                       std::string(call.text(4));
    auto file = call.settled(result, "SettlementSingle", base, ".txt", false);
    auto message = call.message_written();
    if (!file) {
        expect(!message, "ValidationMessage written by a failed call");
        // With a good list, a safe name and readable amounts, only the name's length may explain
        // the failure: a base of 251 bytes plus ".txt" just fits in 255, one of 252 does not.
        if (!call.bad_list() && safe_base_name(base) && readable)
            expect(base.size() + 4 > 255, "valid call returned 1");
        return 0;
    }
    expect(readable, "a record without a readable amount was written");

    // Each failed check overwrites this, so the last failing issuer wins; an issuer with a wrong
    // count never gets its amount compared.
    std::string last_failure;
    int64_t counted = 0;
    std::string lines;
    for (int i = 0; i < 7; ++i) {
        const std::string label = kIssuers[i].label;
        if (counts[i] != t[2 * i])
            last_failure =
                "Total Trx " + label + " tidak sesuai, Report Data =" + std::to_string(counts[i]);
        else if (sums[i] != t[2 * i + 1])
            last_failure =
                "Total Amount " + label + " tidak sesuai, Report Data =" + std::to_string(sums[i]);
        else if (counts[i] > 0)
            ++counted;
        // The line depends on records alone: an issuer with 3 records against a passed total of 2
        // still gets its line, but is not in counted.
        if (counts[i] > 0)
            lines += kIssuers[i].line + zero_pad(counts[i], 6) + zero_pad(sums[i], 9) + "\n";
    }
    if (call.auto_totals())
        expect(result == 0, "true tallies passed as totals, but the result is not 0");
    expect(result == (last_failure.empty() ? 0 : 2), "result does not follow the checks");
    // The size test also keeps the subtraction from wrapping; a size of 10 leaves 9 characters of
    // text.
    if (result == 2 && call.message() && call.message_size() > 0)
        expect(message && *message == last_failure.substr(0, call.message_size() - 1),
               "ValidationMessage is not the last failed check's");
    else
        expect(!message, "ValidationMessage written without a failed check");

    const int64_t n = static_cast<int64_t>(records.size());
    std::string expected = zero_pad(n, 6) + zero_pad(total, 9) + "\n" + lines;
    for (auto record : records)
        expected.append(cut(record, 2, 449)).push_back('\n');
    // The 2 stands for header and trailer: with 2 issuers counted and 5 records the trailer ends
    // in "02" and "0009".
    expected += std::string(call.text(0)) + zero_pad(counted, 2) + zero_pad(counted + n + 2, 4);
    expect_bytes(*file, expected, "multi-bank file");
    // A file with result 2 gets the byte comparison only.
    if (result == 0)
        expect_verified(corvane::verify::Layout::Single, *file, call.day(), records.size());
    return 0;
}
