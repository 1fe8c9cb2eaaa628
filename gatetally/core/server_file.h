// The server file "server.ex": five lines read by position.
//   1 host   2 (not read)   3 password   4 database name   5 port
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gatetally {

struct ServerSettings {
    std::string host;
    std::string password;  // empty: libpq's own sources (PGPASSWORD, password file)
    std::string database;
    std::string port;
};

// `text` without the UTF-8 byte-order mark that may stand before it (Notepad
// writes one when it saves a file as UTF-8): the mark is no part of the
// first line's value.
std::string_view without_byte_order_mark(std::string_view text);

// The lines of a text whose lines end in CR LF, LF or CR; a break after the
// last line is optional. Lines are kept whole, blanks included.
std::vector<std::string> split_lines(std::string_view text);

// The settings from the lines of the server file; `name` is how the file is
// named in errors. Throws RunError when a line is missing.
ServerSettings parse_server_lines(const std::vector<std::string> &lines, const std::string &name);

// Reads and parses the server file: ASCII, UTF-8 (with or without a
// byte-order mark) or another 8-bit text, whose bytes are passed on as they
// are. Throws InputError when it can't be read, is UTF-16 text, holds a NUL
// byte or has fewer than five lines. Messages name the file `name`, or its
// path when `name` is empty.
ServerSettings read_server_file(const std::filesystem::path &path, const std::string &name = {});

// The one-line warning for a server file that holds a password and that its
// group or others may read, as the client library warns of its password
// file; nothing for a file without a password or readable by its owner only.
std::optional<std::string> server_file_warning(const std::filesystem::path &path,
                                               const ServerSettings &settings,
                                               const std::string &name = {});

}  // namespace gatetally
