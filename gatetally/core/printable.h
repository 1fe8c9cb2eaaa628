// Text from outside (server file, report records, the database's messages)
// as it may stand in a message to the operator.
#pragma once

#include <string>
#include <string_view>

namespace gatetally {

// `text` with every control character, every byte that is not part of valid
// UTF-8 and every backslash written as an escape (\r, \n, \t, \\, \xNN), so
// that no raw byte of a binary file reaches a log line or an error box.
std::string printable(std::string_view text);

// A message without the line breaks and blanks at its end.
std::string one_line(std::string text);

}  // namespace gatetally
