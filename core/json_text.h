// Writing JSON: a text as a quoted JSON string, for the programs that print
// or store JSON which the reader (core/json.h) reads back.
//
// Safe for concurrent use by multiple threads.
#ifndef CORE_JSON_TEXT_H
#define CORE_JSON_TEXT_H

#include <string>

// s in double quotes, with '"', '\\' and control characters escaped. Bytes
// of 0x80 and above are kept as they are (UTF-8 stays UTF-8).
std::string json_quote(const std::string &s);

#endif  // CORE_JSON_TEXT_H
