// The settings file, read line by line; a line that is no setting is refused,
// naming where it stands.
#include "settings_file.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "printable.h"

namespace gatetally::cli {

namespace {

constexpr const char *kBlanks = " \t\r\f\v";

std::string trimmed(const std::string &text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The value of `text` (after "="), without its quotes and a comment after
// it; nullopt when quotes are not closed, or when something other than a
// comment follows them.
std::optional<std::string> value_of(const std::string &text) {
    const std::string value = trimmed(text);
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) {
        const auto comment = value.find(" #");
        return trimmed(value.substr(0, comment));
    }
    const auto close = value.rfind(value.front());
    if (close == 0)
        return std::nullopt;
    const std::string after = trimmed(value.substr(close + 1));
    if (!after.empty() && after.front() != '#')
        return std::nullopt;
    return value.substr(1, close - 1);
}

}  // namespace

SettingsFile read_settings_file(const std::string &path, const std::vector<std::string> &names) {
    SettingsFile file;
    std::ifstream in(path, std::ios::binary);
    const std::string shown = printable(path);
    if (!in) {
        file.problem = "cannot read the settings file " + shown;
        return file;
    }
    std::string known;
    for (const auto &name : names)
        known += (known.empty() ? "" : ", ") + name;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // A byte-order mark before the first line (Notepad's UTF-8) is no
        // part of it.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#' || text.front() == ';')
            continue;
        const std::string where = shown + ", line " + std::to_string(number) + ": ";
        // The line itself is never shown.
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            file.problem = where +
                           "neither a setting (name = value) nor a comment (# first); sections "
                           "such as [name] are not read";
            return file;
        }
        const std::string name = trimmed(text.substr(0, equals));
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            file.problem =
                where + "no setting of gatetally is named so (its settings: " + known + ")";
            return file;
        }
        const std::optional<std::string> value = value_of(text.substr(equals + 1));
        if (!value) {
            file.problem =
                where + "the quotes of the value are not closed, or more than a comment follows";
            return file;
        }
        // A setting given twice: which one was meant can't be told.
        const auto earlier = std::find_if(file.settings.begin(), file.settings.end(),
                                          [&](const Setting &s) { return s.name == name; });
        if (earlier != file.settings.end()) {
            file.problem = where + name + " is set again (first on line " +
                           std::to_string(earlier->line) + "); each setting stands once";
            return file;
        }
        file.settings.push_back({name, *value, number});
    }
    if (in.bad())
        file.problem = "cannot read the settings file " + shown;
    return file;
}

}  // namespace gatetally::cli
