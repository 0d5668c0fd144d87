// Big-endian field access inside box contents (internal to the MP4 library).
#ifndef MEDIA_MP4_BYTES_H
#define MEDIA_MP4_BYTES_H

#include <cstdint>

// Stores and loads integers most significant byte first by shifting, so the result does not depend
// on the host's byte order or on alignment; no function checks lengths, so the caller must make
// sure that p has enough bytes.
inline void mp4_put16(uint8_t *p, uint32_t v) {
  // Bits above the low 16 are dropped: 0x12345 is stored as 23 45.
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void mp4_put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void mp4_put64(uint8_t *p, uint64_t v) {
  mp4_put32(p, static_cast<uint32_t>(v >> 32));
  mp4_put32(p + 4, static_cast<uint32_t>(v));
}
inline uint32_t mp4_get16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t mp4_get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t mp4_get64(const uint8_t *p) { return (uint64_t{mp4_get32(p)} << 32) | mp4_get32(p + 4); }

#endif  // MEDIA_MP4_BYTES_H
