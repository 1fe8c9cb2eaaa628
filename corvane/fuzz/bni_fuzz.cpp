// Generate_Settlement_BNI under fuzzing: a successful call leaves exactly the
// header, the records padded to 218 characters and a trailer whose check
// field is the CRC-32 of the file with "00000000" in its place.
#include "harness.h"

using namespace corvane::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCall call(data, size, 4, false);
    int32_t result = call.run(
        [&] {
            if (const auto *memory = files::context())
                return corvane::call_bni(*memory, call.arg(0), call.arg(1), call.arg(2),
                                         call.arg(3), call.report());
            return Generate_Settlement_BNI(call.arg(0), call.arg(1), call.arg(2), call.arg(3),
                                           call.report());
        },
        1);
    std::string base = std::string(call.text(0)) + std::string(call.text(1)) +
                       std::string(call.text(2)) + std::string(call.text(3));
    auto file = call.settled(result, "SettlementBNI", base, ".txt", true);
    if (!file) {
        // Nothing in these arguments can fail the write except a name the
        // file system refuses.
        if (!call.bad_list() && safe_base_name(base))
            expect(base.size() + 4 > 255, "valid call returned 1");
        return 0;
    }

    std::string expected = "H01" + std::string(call.text(0)) + std::string(call.text(1)) + "\n";
    expected.reserve(expected.size() + 219 * call.records().size() + 7);
    for (auto record : call.records()) {
        expected.append(record);
        if (record.size() < 218)
            expected.append(218 - record.size(), ' ');
        expected.push_back('\n');
    }
    expected += "T" + zero_pad(static_cast<int64_t>(call.records().size()), 6);
    // The check field is left to `corvane verify`, which takes the CRC-32 of
    // the file with "00000000" in its place and refuses any other eight
    // characters there: with every byte before them the model's, that is the
    // model's check field, so a CRC-32 of the model's own would find nothing
    // more.
    expect_bytes(std::string_view(*file).substr(0, expected.size()), expected,
                 "BNI file before its check field");
    expect(file->size() == expected.size() + 8, "BNI file is not 8 bytes longer than its lines");
    expect_verified(corvane::verify::Layout::BNI, *file, call.day(), call.records().size());
    return 0;
}
