/*
 * Keeps a nettle SHA-256 context inside the opaque bytes of the caller's stream, so users of the
 * header need no nettle types. sha256_begin must run first, because it creates the context that
 * adding and ending reach by a cast.
 */
#include "core/sha256.h"

#include <nettle/sha2.h>

#include <new>

static_assert(sizeof(struct sha256_ctx) <= sizeof(sha256_stream::state), "sha256_stream too small");
static_assert(alignof(struct sha256_ctx) <= 8, "sha256_stream misaligned");

namespace {

struct sha256_ctx *ctx_of(sha256_stream *s) { return reinterpret_cast<struct sha256_ctx *>(s->state); }

}  // namespace

void sha256_begin(sha256_stream *s) { sha256_init(new (s->state) struct sha256_ctx); }

void sha256_add(sha256_stream *s, const void *data, size_t len) {
  sha256_update(ctx_of(s), len, static_cast<const uint8_t *>(data));
}

void sha256_end(sha256_stream *s, uint8_t digest[SHA256_DIGEST_LEN]) {
  sha256_digest(ctx_of(s), SHA256_DIGEST_LEN, digest);
}

void sha256_hex(const uint8_t digest[SHA256_DIGEST_LEN], char hex[SHA256_HEX_LEN + 1]) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA256_DIGEST_LEN; ++i) {
    // High half first: byte 0x3a becomes '3', then 'a'.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[SHA256_HEX_LEN] = '\0';
}
