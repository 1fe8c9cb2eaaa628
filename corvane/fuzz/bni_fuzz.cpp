// Generate_Settlement_BNI under fuzzing: a successful call leaves exactly the
// header, the records padded to 218 characters and a trailer whose check
// field is the CRC-32 of the file with "00000000" in its place.
#include <cstring>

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

    // The file is compared with the model piece by piece, in the order it is
    // formed (the header, each record with its padding and line end, the
    // trailer's count), with no copy of the whole: a difference is named by
    // its offset in the file.
    const std::string_view whole(*file);
    std::string_view rest = whole;
    auto expect_next = [&](std::string_view piece, const char *what) {
        if (piece.empty())  // a NULL argument's text: no bytes to compare
            return;
        if (rest.size() < piece.size() ||
            std::memcmp(rest.data(), piece.data(), piece.size()) != 0) {
            const std::string_view before = whole.substr(0, whole.size() - rest.size());
            expect_bytes(whole.substr(0, before.size() + piece.size()),
                         std::string(before) + std::string(piece), what);
        }
        rest.remove_prefix(piece.size());
    };
    static const std::string spaces(218, ' ');
    expect_next("H01", "BNI header");
    expect_next(call.text(0), "BNI header");
    expect_next(call.text(1), "BNI header");
    expect_next("\n", "BNI header");
    for (auto record : call.records()) {
        expect_next(record, "BNI record");
        if (record.size() < 218)
            expect_next(std::string_view(spaces).substr(record.size()), "BNI record padding");
        expect_next("\n", "BNI record line end");
    }
    expect_next("T" + zero_pad(static_cast<int64_t>(call.records().size()), 6), "BNI trailer");
    expect(rest.size() == 8, "BNI file is not 8 bytes longer than its lines");
    // The check field is left to `corvane verify`, which takes the CRC-32 of
    // the file with "00000000" in its place and refuses any other eight
    // characters there: with every byte before them the model's, that is the
    // model's check field.
    expect_verified(corvane::verify::Layout::BNI, *file, call.day(), call.records().size());
    return 0;
}
