// Generate_Settlement_MANDIRI under fuzzing: a successful call leaves the
// header with line count and total, each record with its two byte-swapped
// hexadecimal amount fields rewritten as zero-padded decimal, the shift and
// its sequence number, and the trailer, every line ending in 0x03 0x0A.
// Records whose amount fields are hexadecimal always succeed.
#include <array>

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

// Appends s to out with every occurrence of pattern (not empty) replaced by
// `by`, scanning on after each replacement.
void replace_every(std::string &out, std::string_view s, std::string_view pattern,
                   std::string_view by) {
    // Letters compared without their case, as in the C locale: a to z only.
    static const auto table = [] {
        std::array<char, 256> t{};
        for (unsigned c = 0; c < 256; ++c)
            t[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return t;
    }();
    auto upper = [](char c) { return table[static_cast<unsigned char>(c)]; };
    const char first = upper(pattern[0]);
    size_t i = 0, kept = 0;  // s[kept, i) is still to be copied unchanged
    while (s.size() - i >= pattern.size()) {
        size_t j = 0;
        if (upper(s[i]) == first)
            for (j = 1; j < pattern.size() && upper(s[i + j]) == upper(pattern[j]); ++j) {
            }
        if (j == pattern.size()) {
            out.append(s.substr(kept, i - kept)).append(by);
            i += pattern.size();
            kept = i;
        } else {
            ++i;
        }
    }
    out.append(s.substr(kept));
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
    // The record lines as written, each with its shift, sequence number and
    // line end; the header goes before them once the total is known.
    std::string lines, once;
    size_t count = 0;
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
        once.clear();
        replace_every(once, record, amount, decimal);
        const size_t line = lines.size();
        replace_every(lines, once, last, zero_pad(int64_t{*last_value}, 8));
        standard = standard && cut(std::string_view(lines).substr(line), 47, 54) == decimal;
        lines.append(shift).append(zero_pad(static_cast<int64_t>(++count), 6)).append("\x03\n");
    }

    auto file = call.settled(result, "SettlementMANDIRI", base, ".txt", true);
    if (!file) {
        if (!call.bad_list() && safe_base_name(base) && converts)
            expect(base.size() + 4 > 255, "valid call returned 1");
        return 0;
    }
    expect(converts, "a record whose amount does not convert was written");
    std::string expected = "PREPAID" + zero_pad(static_cast<int64_t>(count) + 2, 8) +
                           zero_pad(total, 12) + std::string(shift) + std::string(inst) +
                           call.day() + "\x03\n";
    expected.reserve(expected.size() + lines.size() + inst.size() + 10);
    expected.append(lines).append(inst).append(zero_pad(static_cast<int64_t>(count), 8));
    expected += "\x03\n";
    expect_bytes(*file, expected, "Mandiri file");
    if (standard)
        expect_verified(corvane::verify::Layout::Mandiri, *file, call.day(), count);
    return 0;
}
