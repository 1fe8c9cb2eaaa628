// Text from outside (server file, report records, the database's messages)
// as it may stand in a message to the operator.
#pragma once

#include <string>
#include <string_view>

namespace gatetally {

// `text` with every character that could change how a message reads
// written as an escape, and everything else as it is:
//   \\ \r \n \t       a backslash, CR, LF, tab
//   \xNN              any other C0 control, DEL, and each byte that is not
//                     part of valid UTF-8 (a Latin-1 byte, a cut sequence)
//   \uNNNN \UNNNNNNNN the C1 controls (U+0080 to U+009F, such as CSI U+009B
//                     and NEL U+0085), the line and paragraph separators and
//                     the invisible format characters: zero-width ones,
//                     direction marks, embeddings, overrides and isolates,
//                     the byte-order mark U+FEFF, tags
// So no raw byte of a binary file, no terminal sequence and no line break
// reaches a log line or a box, no text reads backwards, and a text with an
// invisible character never looks like one without it. (The corvane
// command line escapes by the same rules, in code of its own.)
std::string printable(std::string_view text);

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
