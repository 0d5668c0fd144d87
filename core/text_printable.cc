/*
 * Copies a string byte by byte, putting visible escapes in place of control characters and
 * backslashes.
 */
#include "core/text_printable.h"

#include <cstdio>

std::string text_printable(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [&out](unsigned char c) {
    char code[5];
    snprintf(code, sizeof code, "\\x%02x", c);
    out += code;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // At the last byte next is 0, so a lone trailing 0xc2 falls through and is kept.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      hex(c);
      hex(next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
