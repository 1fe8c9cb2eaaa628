// Generate_Settlement_MANDIRI under fuzzing: a successful call leaves the
// header with line count and total, each record with its two byte-swapped
// hexadecimal amount fields rewritten as zero-padded decimal, the shift and
// its sequence number, and the trailer, every line ending in 0x03 0x0A.
// Records whose amount fields are hexadecimal always succeed.
#include "harness.h"

using namespace corvane::fuzz;

namespace {

// The field read with its two-character groups in reverse order, as a
// signed 32-bit value; nullopt when empty or not hexadecimal.
std::optional<int32_t> swapped_hex(std::string_view field) {
    char reordered[8];
    if (field.size() > sizeof reordered)
        return std::nullopt;
    size_t at = 0;
    for (size_t i = (field.size() + 1) / 2 * 2; i > 0; i -= 2) {
        for (char c : field.substr(i - 2, 2))
            reordered[at++] = c;
    }
    auto bits = hex_bits(std::string_view(reordered, at));
    if (!bits)
        return std::nullopt;
    return static_cast<int32_t>(*bits);
}

std::string replace_every(std::string_view s, std::string_view pattern, std::string_view by) {
    // Letters compared without their case, as in the C locale: a to z only.
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    auto same = [&](char a, char b) { return upper(a) == upper(b); };
    std::string out;
    out.reserve(s.size() + by.size());
    size_t i = 0, kept = 0;  // s[kept, i) is still to be copied unchanged
    while (i < s.size()) {
        if (s.size() - i >= pattern.size() && same(s[i], pattern[0]) &&
            std::equal(pattern.begin(), pattern.end(), s.begin() + i, same)) {
            out.append(s.substr(kept, i - kept)).append(by);
            i += pattern.size();
            kept = i;
        } else {
            ++i;
        }
    }
    return out.append(s.substr(kept));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzCall call(data, size, 5, false);
    int32_t result = call.run(
        [&] {
            if (const auto *memory = files::context())
                return corvane::call_mandiri(*memory, call.arg(0), call.arg(1), call.arg(2),
                                             call.arg(3), call.arg(4), call.report());
            return Generate_Settlement_MANDIRI(call.arg(0), call.arg(1), call.arg(2), call.arg(3),
                                               call.arg(4), call.report());
        },
        1);
    std::string_view inst = call.text(0), shift = call.text(1), terminal = call.text(2);
    std::string_view settle = call.text(4);
    std::string base = std::string(inst) + std::string(shift) + std::string(terminal) + "01" +
                       std::string(call.text(3)) + std::string(settle) +
                       std::string(cut(settle, 2, 2)) + std::string(cut(settle, 10, 10)) +
                       std::string(cut(settle, 12, 12)) + std::string(cut(terminal, 8, 8));

    bool converts = true;
    int64_t total = 0;
    std::vector<std::string> rewritten;
    // The checker reads each amount at characters 47 to 54 of its line: true
    // while every rewritten amount is 8 characters and stands there.
    bool standard = true;
    for (auto record : call.records()) {
        std::string_view amount = cut(record, 47, 54), last = cut(record, 55, 62);
        auto value = swapped_hex(amount), last_value = swapped_hex(last);
        if (!value || !last_value) {
            converts = false;
            break;
        }
        total += *value;
        const std::string decimal = zero_pad(int64_t{*value}, 8);
        std::string once = replace_every(record, amount, decimal);
        rewritten.push_back(replace_every(once, last, zero_pad(int64_t{*last_value}, 8)));
        standard = standard && cut(rewritten.back(), 47, 54) == decimal;
    }

    auto file = call.settled(result, "SettlementMANDIRI", base, ".txt", true);
    if (!file) {
        if (!call.bad_list() && safe_base_name(base) && converts)
            expect(base.size() + 4 > 255, "valid call returned 1");
        return 0;
    }
    expect(converts, "a record whose amount does not convert was written");
    const int64_t count = static_cast<int64_t>(rewritten.size());
    std::string expected = "PREPAID" + zero_pad(count + 2, 8) + zero_pad(total, 12) +
                           std::string(shift) + std::string(inst) + call.day() + "\x03\n";
    for (size_t i = 0; i < rewritten.size(); ++i)
        expected.append(rewritten[i])
            .append(shift)
            .append(zero_pad(static_cast<int64_t>(i + 1), 6))
            .append("\x03\n");
    expected += std::string(inst) + zero_pad(count, 8) + "\x03\n";
    expect_bytes(*file, expected, "Mandiri file");
    if (standard)
        expect_verified(corvane::verify::Layout::Mandiri, *file, call.day(), rewritten.size());
    return 0;
}
