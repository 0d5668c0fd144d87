// SHA-256 of a byte stream, fed in pieces of any size.
//
// No shared state: safe for concurrent use on different contexts.
#ifndef CORE_SHA256_H
#define CORE_SHA256_H

#include <cstddef>
#include <cstdint>

constexpr size_t SHA256_DIGEST_LEN = 32;
constexpr size_t SHA256_HEX_LEN = 64;  // lower-case hex digits, no terminator

struct sha256_ctx {
  uint32_t state[8];
  uint64_t bytes;     // fed so far
  uint8_t block[64];  // the part of a block fed so far
};

void sha256_init(sha256_ctx *ctx);
void sha256_update(sha256_ctx *ctx, const void *data, size_t len);
// Completes the digest; the context must be initialised again before reuse.
void sha256_final(sha256_ctx *ctx, uint8_t digest[SHA256_DIGEST_LEN]);

// digest as 64 lower-case hex digits and a terminating zero.
void sha256_hex(const uint8_t digest[SHA256_DIGEST_LEN], char hex[SHA256_HEX_LEN + 1]);

#endif  // CORE_SHA256_H
