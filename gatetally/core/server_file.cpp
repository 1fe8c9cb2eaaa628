#include "server_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform.h"
#include "printable.h"
#include "run_types.h"

namespace gatetally {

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

ServerSettings parse_server_lines(const std::vector<std::string> &lines, const std::string &name) {
    constexpr std::size_t kNeeded = 5;
    if (lines.size() < kNeeded)
        throw InputError(name + ": line " + std::to_string(lines.size() + 1) +
                         " is missing (the server file has " + std::to_string(lines.size()) +
                         " line" + (lines.size() == 1 ? "" : "s") + ", it needs 5)");
    return ServerSettings{lines[0], lines[2], lines[3], lines[4]};
}

ServerSettings read_server_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError("cannot read the server file " + path.string() + ": " +
                         std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        throw InputError("cannot read the server file " + path.string());
    const std::string text = bytes.str();
    if (auto nul = text.find('\0'); nul != std::string::npos) {
        // Not a text file: none of its bytes is shown (one line is the
        // password), only where it went wrong.
        std::size_t line = split_lines(std::string_view(text).substr(0, nul)).size();
        const char before = nul == 0 ? '\n' : text[nul - 1];
        if (line == 0 || before == '\r' || before == '\n')
            ++line;
        throw InputError(printable(path.string()) + ": line " + std::to_string(line) +
                         " holds a NUL byte; the server file must be plain text");
    }
    return parse_server_lines(split_lines(text), path.string());
}

std::optional<std::string> server_file_warning(const std::filesystem::path &path,
                                               const ServerSettings &settings) {
    if (settings.password.empty())
        return std::nullopt;
    const auto bits = platform::permissions_open_to_others(path);
    if (!bits)
        return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", *bits);
    return "warning: the server file " + printable(path.string()) +
           " holds a password and can be read by its group or others (mode " + mode +
           "); permissions should be u=rw (0600) or less";
}

}  // namespace gatetally
