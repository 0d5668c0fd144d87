// Base-N text encoding of bytes with one of three fixed alphabets, chosen
// by the two low bits of the flags:
//   0  standard base64 (6 bits a character, pad '=')
//   1  the system's 64-character alphabet, "...0123456789_." (pad '-')
//   2  the system's 32-character alphabet "abcdefghijklmnopqrstuvwxyz123456"
//      (5 bits a character, pad '0'); decoding accepts either letter case
//   3  rejected ("unknown type")
//
// Safe for concurrent use by multiple threads.
#ifndef CORE_BASE64_H
#define CORE_BASE64_H

#include <cstdint>

enum : uint32_t {
  BASEX_STD64 = 0,
  BASEX_OWN64 = 1,
  BASEX_OWN32 = 2,
  BASEX_PAD = 4,    // pad to a multiple of 8 (5-bit) or 4 (6-bit) characters
  BASEX_UPPER = 8,  // the upper-case 32-character alphabet
  BASEX_CRLF = 32,  // line breaks are "\r\n" instead of "\n"
};

// Encodes data_len bytes into buf (buf_size bytes), inserting a line break
// after every line_len characters when line_len > 0 (never after the last
// character or the padding). A terminating zero is added when it fits.
// Returns the characters written, or -1 (with a message) for an unknown
// alphabet, a missing data or buffer, or a buffer that is too small.
long basex_encode(const void *data, long data_len, char *buf, long buf_size, long line_len, uint32_t flags);

// Decodes text_len characters into buf: stops at the first pad character,
// skips every character that is not a digit of the alphabet, drops leftover
// bits. buf_size must be at least (bits * text_len + 7) / 8. A terminating
// zero is added when it fits. Returns the bytes written, or -1.
long basex_decode(const char *text, long text_len, void *buf, long buf_size, uint32_t flags);

// The named uses.
inline long corvex32A_encode(const void *data, long data_len, char *buf, long buf_size) {
  return basex_encode(data, data_len, buf, buf_size, 0, BASEX_OWN32);
}
inline long corvex64_encode(const void *data, long data_len, char *buf, long buf_size) {
  return basex_encode(data, data_len, buf, buf_size, 0, BASEX_OWN64);
}
inline long corvex64_decode(const char *text, long text_len, void *buf, long buf_size) {
  return basex_decode(text, text_len, buf, buf_size, BASEX_OWN64);
}

#endif  // CORE_BASE64_H
