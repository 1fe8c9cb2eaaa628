// Text from outside (server file, report records, the database's messages)
// as it may stand in a message to the operator.
#pragma once

#include <string>
#include <string_view>

#include "printable_text.h"

namespace gatetally {

// `text` with every control character (C0 and C1), every line separator and
// invisible format character, every byte that is not part of valid UTF-8 and
// every backslash written as an escape (\r, \n, \t, \\, \xNN, \uNNNN), so
// that no raw byte of a binary file reaches a log line or an error box: the
// escaping that corvane's command line uses too.
using common::printable;

// A message without the line breaks and blanks at its end.
std::string one_line(std::string text);

// A message of the client library or the database server, which may run
// over several lines (the client library goes on with a line after a tab,
// the server adds DETAIL and HINT lines): each line without the blanks and
// tabs around it and escaped as printable() does, the empty ones and the
// position markers under a quoted statement (a line of blanks and '^') left
// out, joined with "; " (with a blank where a line in lower case goes on with
// the sentence of the line before it). One line, so it reads the same on a
// terminal, in a log file and in an error box.
std::string readable_message(std::string_view text);

}  // namespace gatetally
