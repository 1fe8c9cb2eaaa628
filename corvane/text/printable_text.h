// Outside text (records, file names, a caller's arguments) as it may stand
// in a message of the library or of the corvane command line. The
// settlement tool escapes its own outside texts by the same rules in code
// of its own (the two deliverables share no code).
#pragma once

#include <string>
#include <string_view>

namespace corvane {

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
// invisible character never looks like one without it.
std::string printable(std::string_view text);

}  // namespace corvane
