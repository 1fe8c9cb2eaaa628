// A message without its line ends, and the client library's messages of
// several lines as one, escaped as all outside text is.
#include "printable.h"

namespace gatetally {

std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string readable_message(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        if (line.find_first_not_of(" \t^") == std::string_view::npos)
            continue;
        // A line that begins in lower case after one that ends without a
        // stop goes on with the same sentence.
        const bool goes_on = !out.empty() && line.front() >= 'a' && line.front() <= 'z' &&
                             std::string_view(".?!:;").find(out.back()) == std::string_view::npos;
        if (!out.empty())
            out += goes_on ? " " : "; ";
        out += printable(line);
    }
    return out;
}

}  // namespace gatetally
