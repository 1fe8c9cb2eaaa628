#include "records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::cli {

std::string read_input(const std::string &path) {
    const bool from_stdin = path.empty() || path == "-";
    const std::string name = from_stdin ? "standard input" : "'" + path + "'";
    std::FILE *f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw InputError("can't open records file " + name + ": " + std::strerror(errno),
                         kExitNoInput);
    std::string bytes;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    const int error = std::ferror(f) ? errno : 0;
    if (!from_stdin)
        std::fclose(f);
    if (error != 0)
        throw InputError("can't read records from " + name + ": " + std::strerror(error),
                         kExitNoInput);
    return bytes;
}

std::vector<std::string> split_records(std::string_view bytes, const std::string &name) {
    std::vector<std::string> records;
    size_t line = 1, start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            size_t end = i;
            if (end > start && bytes[end - 1] == '\r')
                --end;
            records.emplace_back(bytes.substr(start, end - start));
            start = i + 1;
            ++line;
            continue;
        }
        const bool crlf = c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
        if ((c < 0x20 && c != '\t' && !crlf) || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", c);
            throw InputError(name + " is not a text file of records: byte " + code + " at line " +
                                 std::to_string(line) + ", character " +
                                 std::to_string(i - start + 1),
                             kExitNotText);
        }
    }
    if (start < bytes.size())
        records.emplace_back(bytes.substr(start));
    return records;
}

}  // namespace corvane::cli
