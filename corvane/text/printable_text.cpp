// The escaping of outside text in messages.
#include "printable_text.h"

#include <cstdio>

namespace corvane {

namespace {

// Length of the valid UTF-8 sequence at text[at] and its code point; a
// length of 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t at, char32_t &code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 0;
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (byte(at + i) & 0x3F);
    return length;
}

// The code points beyond ASCII that are escaped: the C1 controls (Cc), the
// line and paragraph separators (Zl, Zp) and the format characters (Cf) of
// Unicode 15, all of which a terminal, a log viewer or a text box may obey
// or draw as nothing.
struct Range {
    char32_t first, last;
};
constexpr Range kEscaped[] = {
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},
    {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool escaped(char32_t code) {
    for (const Range &range : kEscaped)
        if (code >= range.first && code <= range.last)
            return true;
    return false;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[16];
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            char32_t code = 0;
            if (const std::size_t length = utf8_length(text, i, code)) {
                if (!escaped(code))
                    out.append(text.substr(i, length));
                else if (code <= 0xFFFF) {
                    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
                    out += escape;
                } else {
                    std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(code));
                    out += escape;
                }
                i += length;
                continue;
            }
        }
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        } else
            out += static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace corvane
