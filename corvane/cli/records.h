// Report records for the command line: read from a file or standard input,
// one record per line (LF or CR LF).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

// Input that can't be used; exit_code is the command's exit status.
struct InputError : std::runtime_error {
    InputError(const std::string &message, int code)
        : std::runtime_error(message), exit_code(code) {}
    int exit_code;
};

constexpr int kExitUsage = 64;  // bad options or arguments
// The same statuses as gatetally's: records that are not text can't be read
// as records either.
constexpr int kExitNoInput = 66;            // a file or folder that can't be read or entered
constexpr int kExitNotText = kExitNoInput;  // the records are not text

// All bytes of the file at path, or of standard input when path is empty or
// "-". Throws InputError (kExitNoInput) when it can't be read.
std::string read_input(const std::string &path);

// One record per line: lines end in LF or CR LF, a last line without a line
// end is a record too, an empty input holds none. Throws InputError
// (kExitNotText) naming the first byte that text does not hold: NUL, a
// control character other than tab, or a CR that is not followed by LF.
std::vector<std::string> split_records(std::string_view bytes, const std::string &name);

}  // namespace corvane::cli
