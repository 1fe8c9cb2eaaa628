// The characters a base name may not hold, and the device names that Windows
// opens in place of a file.
#include "names.h"

#include "platform.h"

namespace corvane {

namespace {

// Windows opens a device, not a file, for these names whatever extension
// follows ("NUL.txt" is the null device, "COM1.txt" a serial port), so a
// write there would report success without leaving a file. The stem ends at
// the first dot; spaces before it don't count. The superscript digits are
// those of the Western code page.
bool is_device_name(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    std::string upper;
    for (char c : stem)
        upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$")
        return true;
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        unsigned char last = static_cast<unsigned char>(upper[3]);
        return (last >= '0' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3;
    }
    return false;
}

}  // namespace

std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string name;
    for (const std::string_view piece : pieces)
        name.append(piece);
    return name;
}

bool is_safe_base_name(std::string_view name) {
    if (platform::kDeviceNames && is_device_name(name))
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
            case '/':
            case '\\':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace corvane
