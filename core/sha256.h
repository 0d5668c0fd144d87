// SHA-256 of a byte stream fed in pieces of any size (nettle's, which uses
// the processor's SHA instructions where there are some).
//
// No shared state: safe for concurrent use on different streams.
#ifndef CORE_SHA256_H
#define CORE_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_LEN = 32;
constexpr size_t SHA256_HEX_LEN = 64;  // lower-case hex digits, no terminator

// The state of one digest; its contents belong to sha256.cc.
struct sha256_stream {
  alignas(8) unsigned char state[128];
};

void sha256_begin(sha256_stream *s);
void sha256_add(sha256_stream *s, const void *data, size_t len);
// Completes the digest; sha256_begin starts the stream again.
void sha256_end(sha256_stream *s, uint8_t digest[SHA256_DIGEST_LEN]);

// digest as 64 lower-case hex digits and a terminating zero.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_LEN], char hex[SHA256_HEX_LEN + 1]);

#endif  // CORE_SHA256_H
