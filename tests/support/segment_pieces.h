// A segment's bytes handed to the export's walk in pieces of a chosen size,
// as the card reader hands them: the feed callback of mcard__segment_walk.
#ifndef TESTS_SUPPORT_SEGMENT_PIECES_H
#define TESTS_SUPPORT_SEGMENT_PIECES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace test_support {

struct segment_pieces {
  const uint8_t *data;
  size_t left;
  uint32_t piece;  // bytes per piece at most
};

// Copies the next piece (at most cap bytes) into buf; *got 0 at the end.
inline int next_segment_piece(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got) {
  auto *p = static_cast<segment_pieces *>(ctx);
  size_t n = p->left < p->piece ? p->left : p->piece;
  if (n > cap) n = cap;
  if (n != 0) memcpy(buf, p->data, n);
  p->data += n;
  p->left -= n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_SEGMENT_PIECES_H
