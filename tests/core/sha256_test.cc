/*
 * Compares digests with known hex values while feeding the same input in different piece sizes.
 * digest_of runs the begin, add, end and hex steps in order, so a fault in carrying a partial
 * block from one add to the next shows as a mismatch.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Feeds in in pieces of step bytes (0: all at once).
std::string digest_of(const std::string &in, size_t step) {
  sha256_stream ctx;
  sha256_begin(&ctx);
  // One more than the size covers the input in a single pass and keeps the step above zero. Empty
  // input makes no add call at all.
  if (step == 0) step = in.size() + 1;
  for (size_t at = 0; at < in.size(); at += step) sha256_add(&ctx, in.data() + at, std::min(step, in.size() - at));
  uint8_t digest[SHA256_DIGEST_LEN];
  sha256_end(&ctx, digest);
  char hex[SHA256_HEX_LEN + 1];
  sha256_hex(digest, hex);
  return hex;
}

// The published test vectors, and lengths around the padding boundary
// (55, 56, 64 bytes) checked against the system's sha256sum.
TEST(Sha256, KnownVectorsInAnyPieces) {
  // Padding needs one marker byte and eight length bytes: 55 bytes just fill a 64-byte block, 56
  // need a second one.
  struct {
    std::string in;
    const char *hex;
  } const cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const auto &c : cases) {
    // The steps 63, 64 and 65 fall just below, on and just above the block size.
    for (const size_t step : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      // Single bytes would mean a million calls for the longest input.
      if (step == 1 && c.in.size() > 100000) continue;
      EXPECT_EQ(digest_of(c.in, step), c.hex) << c.in.size() << " bytes in pieces of " << step;
    }
  }
}

}  // namespace
