// The server file: its five lines read by position, looked at before it is
// read, and the warning when others may read its password.
#include "server_file.h"

#include <cstdio>

#include "platform.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

std::string_view without_byte_order_mark(std::string_view text) {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (text.substr(0, kMark.size()) == kMark)
        text.remove_prefix(kMark.size());
    return text;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.emplace_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

namespace {

// Five short lines: a server file is far below this.
constexpr std::size_t kLargestServerFile = 64 * 1024;

}  // namespace

ServerSettings parse_server_lines(const std::vector<std::string> &lines, const std::string &name) {
    constexpr std::size_t kNeeded = 5;
    if (lines.size() < kNeeded)
        throw InputError(name + ": line " + std::to_string(lines.size() + 1) +
                         " is missing (the server file has " + std::to_string(lines.size()) +
                         " line" + (lines.size() == 1 ? "" : "s") + ", it needs 5)");
    return ServerSettings{lines[0], lines[2], lines[3], lines[4]};
}

ServerSettings read_server_file(const std::filesystem::path &path, const std::string &name) {
    // Looked at before it is read: a FIFO would hang the run and a device
    // such as /dev/zero never ends. None of its bytes is ever shown (line 3
    // is the password).
    const std::string shown = printable(name.empty() ? path.string() : name);
    platform::SmallFile file = platform::read_small_regular_file(path, kLargestServerFile);
    switch (file.found) {
        case platform::SmallFile::Found::read:
            break;
        case platform::SmallFile::Found::unreadable:
            throw InputError("cannot read the server file " + shown + ": " + file.reason);
        case platform::SmallFile::Found::not_regular:
            throw InputError("the server file " + shown + " is " + file.kind +
                             ", not a regular file; nothing was read from it");
        case platform::SmallFile::Found::too_large:
            throw InputError("the server file " + shown + " holds " + std::to_string(file.size) +
                             " bytes, more than a server file's " +
                             std::to_string(kLargestServerFile) + "; it was not read");
    }
    const std::string_view text = without_byte_order_mark(file.bytes);
    // Notepad's "Unicode": every other byte a NUL. The client library takes
    // 8-bit text only.
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")
        throw InputError("the server file " + shown +
                         " is UTF-16 text (it begins with a UTF-16 byte-order mark); save it as "
                         "UTF-8 or ANSI text");
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        // Not a text file: none of its bytes is shown (one line is the
        // password), only where it went wrong.
        std::size_t line = split_lines(text.substr(0, nul)).size();
        const char before = nul == 0 ? '\n' : text[nul - 1];
        if (line == 0 || before == '\r' || before == '\n')
            ++line;
        throw InputError(shown + ": line " + std::to_string(line) +
                         " holds a NUL byte; the server file must be plain text");
    }
    return parse_server_lines(split_lines(text), shown);
}

std::optional<std::string> server_file_warning(const std::filesystem::path &path,
                                               const ServerSettings &settings,
                                               const std::string &name) {
    if (settings.password.empty())
        return std::nullopt;
    const auto bits = platform::permissions_open_to_others(path);
    if (!bits)
        return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", *bits);
    return "warning: the server file " + printable(name.empty() ? path.string() : name) +
           " holds a password and can be read by its group or others (mode " + mode +
           "); permissions should be u=rw (0600) or less";
}

}  // namespace gatetally
