/*
 * Quotes a text for JSON byte by byte; the cast to unsigned char keeps bytes of 0x80 and above
 * from counting as control characters.
 */
#include "core/json_text.h"

#include <cstdio>

std::string json_quote(const std::string &s) {
  std::string q = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      q += esc;
    } else {
      q += c;
    }
  }
  return q + "\"";
}
