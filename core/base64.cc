/*
 * Turns bytes into text and back through a small bit accumulator: the encoder shifts bytes in and
 * cuts digits of 5 or 6 bits off the top, the decoder shifts digits in and cuts bytes off. The two
 * low flag bits pick the same alphabet row for both directions, and the decoder's lookup tables
 * are derived from those rows. Parameters and buffer size are checked before the first write, so a
 * rejected call leaves the buffer untouched.
 */
#include "core/base64.h"

#include <climits>
#include <cstdint>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mcore.base64");

namespace {

constexpr uint8_t kNotDigit = 0xFF;

struct alphabet {
  const char *digits;      // followed by the pad character
  const char *alt_digits;  // or null
  int bits;
};

// The row number is the kind taken from the flags, so the order must not change. The character at
// index 1 << bits, 64 or 32, is the pad.
const alphabet kAlphabets[3] = {
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", nullptr, 6},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-", nullptr, 6},
    {"abcdefghijklmnopqrstuvwxyz1234560", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234560", 5},
};

struct reverse_tables {
  uint8_t value[3][256];
  reverse_tables() {
    for (int a = 0; a < 3; ++a) {
      // Digit values reach at most 63, so the marker cannot be mistaken for one. The pad character
      // keeps the marker, as the loop below stops before it.
      for (uint8_t &v : value[a]) v = kNotDigit;
      const int n = 1 << kAlphabets[a].bits;
      for (int i = 0; i < n; ++i) {
        value[a][static_cast<uint8_t>(kAlphabets[a].digits[i])] = static_cast<uint8_t>(i);
        if (kAlphabets[a].alt_digits != nullptr) {
          value[a][static_cast<uint8_t>(kAlphabets[a].alt_digits[i])] = static_cast<uint8_t>(i);
        }
      }
    }
  }
};

// Built once, thread-safely, on first use.
const reverse_tables &tables() {
  static const reverse_tables t;
  return t;
}

void encode_fail(const void *data, long data_len, const char *buf, long buf_size, long line_len, uint32_t flags,
                 const char *reason) {
  PX_CORE(g_px, PX_ERR, "base64",
          "err: basex_encode(data[%p], data_len[%ld], buf[%p], buf_size[%ld], line_len[%ld], flag[0x%08x]) "
          "failed with %s. %s:%d\n",
          data, data_len, static_cast<const void *>(buf), buf_size, line_len, flags, reason);
}

void decode_fail(const char *text, long text_len, const void *buf, long buf_size, uint32_t flags, const char *reason) {
  PX_CORE(g_px, PX_ERR, "base64",
          "err: basex_decode(data[%p], data_len[%ld], buf[%p], buf_size[%ld], flag[0x%08x] failed with %s. %s:%d\n",
          static_cast<const void *>(text), text_len, buf, buf_size, flags, reason);
}

}  // namespace

long basex_encode(const void *data, long data_len, char *buf, long buf_size, long line_len, uint32_t flags) {
  const uint32_t kind = flags & 3;
  if (kind == 3) {
    encode_fail(data, data_len, buf, buf_size, line_len, flags, "unknown type");
    return -1;
  }
  const alphabet &abc = kAlphabets[kind];
  const long b = abc.bits;
  // The upper limit on data_len keeps 8 * data_len below from overflowing a long.
  if (data == nullptr || buf == nullptr || data_len < 0 || data_len > LONG_MAX / 16 || line_len < 0) {
    encode_fail(data, data_len, buf, buf_size, line_len, flags, "invalid param");
    return -1;
  }
  // Rounds the bit count up to whole digits: 4 bytes in base64 give (6 + 32 - 1) / 6 = 6
  // characters, and padding then adds 2 to reach 8. Zero bytes give zero characters.
  const long chars = (b + 8 * data_len - 1) / b;
  const long group = b == 5 ? 8 : 4;
  const long pad = ((flags & BASEX_PAD) != 0 && chars % group != 0) ? group - chars % group : 0;
  // A break follows every full line except the last character.
  const long breaks = (line_len > 0 && chars > 0) ? (chars - 1) / line_len : 0;
  const long break_len = (flags & BASEX_CRLF) != 0 ? 2 : 1;
  if (buf_size < chars + pad + breaks * break_len) {
    encode_fail(data, data_len, buf, buf_size, line_len, flags, "invalid param");
    return -1;
  }

  const char *digits = ((flags & BASEX_UPPER) != 0 && abc.alt_digits != nullptr) ? abc.alt_digits : abc.digits;
  const uint8_t *in = static_cast<const uint8_t *>(data);
  const uint32_t mask = (1u << b) - 1;
  long out = 0;
  long emitted = 0;
  uint32_t acc = 0;
  long held = 0;
  long next_byte = 0;
  while (emitted < chars) {
    // One byte is always enough for the next digit, since a digit has fewer than 8 bits. Past the
    // end of the data zero bits fill the last digit: the single byte 0xFF gives 63, then its 2
    // leftover bits become 110000, or 48, so the text is "/w".
    if (held < b) {
      const uint32_t byte = next_byte < data_len ? in[next_byte++] : 0;
      acc = (acc << 8) | byte;
      held += 8;
    }
    held -= b;
    buf[out++] = digits[(acc >> held) & mask];
    acc &= (1u << held) - 1;
    ++emitted;
    if (line_len > 0 && emitted < chars && emitted % line_len == 0) {
      if ((flags & BASEX_CRLF) != 0) buf[out++] = '\r';
      buf[out++] = '\n';
    }
  }
  const char pad_char = abc.digits[1 << b];
  for (long i = 0; i < pad; ++i) buf[out++] = pad_char;
  if (out < buf_size) buf[out] = '\0';
  return out;
}

long basex_decode(const char *text, long text_len, void *buf, long buf_size, uint32_t flags) {
  const uint32_t kind = flags & 3;
  if (kind == 3) {
    decode_fail(text, text_len, buf, buf_size, flags, "unknown type");
    return -1;
  }
  const alphabet &abc = kAlphabets[kind];
  const long b = abc.bits;
  // The size needed is worked out from the text length, skipped characters included, and rounded
  // up, so it can exceed the result: 2 base64 characters need (12 + 7) / 8 = 2 bytes of room but
  // yield 1.
  if (buf == nullptr || text_len < 0 || text_len > LONG_MAX / 8 || (text_len > 0 && text == nullptr) ||
      buf_size < (b * text_len + 7) / 8) {
    decode_fail(text, text_len, buf, buf_size, flags, "invalid param");
    return -1;
  }
  const uint8_t *value = tables().value[kind];
  const char pad_char = abc.digits[1 << b];
  uint8_t *out = static_cast<uint8_t *>(buf);
  long written = 0;
  uint32_t acc = 0;
  long held = 0;
  for (long i = 0; i < text_len; ++i) {
    if (text[i] == pad_char) break;
    const uint8_t v = value[static_cast<uint8_t>(text[i])];
    if (v == kNotDigit) continue;
    acc = (acc << b) | v;
    held += b;
    // At most 7 bits wait here and a digit adds at most 6, so one digit completes at most one
    // byte. For "QQ" the values 16 and 16 make 12 bits, 1040; shifting out 4 leaves 65, and those
    // 4 bits are dropped at the end.
    if (held >= 8) {
      held -= 8;
      out[written++] = static_cast<uint8_t>(acc >> held);
      acc &= (1u << held) - 1;
    }
  }
  if (written < buf_size) out[written] = '\0';
  return written;
}
