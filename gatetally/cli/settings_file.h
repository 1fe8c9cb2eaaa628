// The settings file of gatetally's command line (--config PATH): one setting
// a line, named as on the command line without the dashes.
#pragma once

#include <string>
#include <vector>

namespace gatetally::cli {

struct Setting {
    std::string name;   // as on the command line without the dashes
    std::string value;  // without the quotes around it
    int line = 0;       // from 1
};

struct SettingsFile {
    std::vector<Setting> settings;  // in the file's order
    std::string problem;            // empty when the file reads as settings
};

// Reads `path`. A line is blank, a comment ('#' or ';' first), or
// `name = value`, `name` one of `names`; the value stands alone, in double
// or single quotes (taken as they are, without escapes), and a comment
// ('#' after a blank) may follow it. Any other line (a misspelt name, a line
// without "=", a [section], a setting given a second time) is a problem that
// names the file and the line, but nothing of the line's value: a value may
// be a password or a connection string. A UTF-8 byte-order mark before the
// first line is skipped.
SettingsFile read_settings_file(const std::string &path, const std::vector<std::string> &names);

}  // namespace gatetally::cli
