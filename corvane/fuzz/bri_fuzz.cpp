// Generate_Settlement_BRI under fuzzing: a successful call leaves the count
// and amount header and every record unchanged, one per line; a list whose
// amount fields are all plain digits within 32 bits always succeeds.
#include "harness.h"

using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCall call(data, size, 4, false);
    int32_t result = call.run(
        [&] {
            if (const auto *memory = files::context())
                return corvane::call_bri(*memory, call.arg(0), call.arg(1), call.arg(2),
                                         call.arg(3), call.report());
            return Generate_Settlement_BRI(call.arg(0), call.arg(1), call.arg(2), call.arg(3),
                                           call.report());
        },
        1);
    std::string base = std::string(call.text(0)) + "_" + std::string(call.text(1)) + "_" +
                       std::string(call.text(2)) + "_" + std::string(call.text(3));

    // The amounts as plain digits; nullopt when any field is something else.
    std::optional<int64_t> total = digit_total(call.records(), 29, 36);

    auto file = call.settled(result, "SettlementBRI", base, ".bri", false);
    if (!file) {
        if (!call.bad_list() && safe_base_name(base) && total)
            expect(base.size() + 4 > 255, "valid call returned 1");
        return 0;
    }
    const auto records = call.records();
    std::string header = zero_pad(static_cast<int64_t>(records.size()), 8);
    std::string expected;
    if (total) {
        expected = header + zero_pad(*total, 10) + "00\n";
    } else {
        // A field the writer accepted in another spelling: take its header.
        size_t eol = file->find('\n');
        expect(eol != std::string::npos && file->compare(0, 8, header) == 0 &&
                   file->compare(eol - 2, 2, "00") == 0,
               "BRI header");
        expected = file->substr(0, eol + 1);
    }
    for (auto record : records)
        expected.append(record).push_back('\n');
    expect_bytes(*file, expected, "BRI file");
    expect_verified(corvane::verify::Layout::BRI, *file, call.day(), records.size());
    return 0;
}
