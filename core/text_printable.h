// Text from files or records shown on a terminal: control characters, which
// a terminal would obey (retitle, clear, move the cursor), made visible.
//
// Safe for concurrent use by multiple threads.
#ifndef CORE_TEXT_PRINTABLE_H
#define CORE_TEXT_PRINTABLE_H

#include <string>

// s with each control character (below 0x20, 0x7f, and the UTF-8 forms of
// U+0080 to U+009F) and each backslash written as "\xNN" (a backslash as
// "\\"), so that distinct texts stay distinct. Other bytes are kept.
std::string text_printable(const std::string &s);

#endif  // CORE_TEXT_PRINTABLE_H
