// The windows' side of a run that needs no widgets.
#include "window_run.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "printable.h"
#include "server_file.h"

namespace gatetally::window {

// Only the two file paths are rewritten; other settings are copied as they are. An absolute path
// on the right of / replaces the left side, so from /work, reports becomes /work/reports while
// /srv/reports stays.
RunPaths paths_from_here(const RunPaths &paths) {
    RunPaths here = paths;
    const std::filesystem::path current = std::filesystem::current_path();
    here.server_file = current / paths.server_file;
    here.report_dir = current / paths.report_dir;
    return here;
}

std::vector<std::string> server_lines_shown(const std::filesystem::path &server_file) {
    std::ifstream in(server_file, std::ios::binary);
    if (!in)
        return {};
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string_view text = without_byte_order_mark(bytes);
    // Starts with one empty line, so that back() is valid from the first byte on.
    std::vector<std::string> lines{std::string()};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            // CR LF counts as one break: a\r\nb gives two lines, not three with an empty one
            // between.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lines.emplace_back();
        } else {
            lines.back() += text[i];
        }
    }
    if (lines.back().empty())
        lines.pop_back();
    for (std::string &line : lines)
        line = printable(line);
    // The password is the third line; a shorter file has none to mask.
    if (lines.size() >= 3)
        lines[2] = "********";  // the password is never shown, nor its length
    return lines;
}

// The windows call this on a thread of their own, where an escaping exception would end the
// program through std::terminate.
RunOutcome run_settlement(Settlement &settlement, const RunPaths &paths, RunObserver &observer) {
    try {
        settlement.run(paths, observer);
        return {};
    } catch (const std::exception &e) {
        return {false, e.what()};
    } catch (...) {
        return {false, "The settlement run failed for an unknown reason."};
    }
}

}  // namespace gatetally::window
