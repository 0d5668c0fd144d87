/*
 * Computes XXH3-128 or SHA-256 digests as lower-case hex, over a buffer or a whole open file. Both
 * entry points feed a hasher, which picks its algorithm once at construction and then takes add
 * calls followed by one hex.
 */
#include "export/record/mcard_hash.h"

// The state on the stack: its layout is that of the header built against.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <vector>

#include "core/sha256.h"
#include "export/record/mcard_record.h"
#include "platform/fs.h"

namespace {

// One stream of either algorithm.
class hasher {
 public:
  // Any name other than MCARD_DIGEST_XXH128 selects SHA-256, so an unknown one must be caught
  // earlier with mcard_hash_known.
  explicit hasher(const std::string &algorithm) : xxh_(algorithm == MCARD_DIGEST_XXH128) {
    if (xxh_) {
      XXH3_128bits_reset(&xxh_state_);
    } else {
      sha256_begin(&sha_);
    }
  }

  void add(const void *data, size_t len) {
    if (xxh_) {
      XXH3_128bits_update(&xxh_state_, data, len);
    } else {
      sha256_add(&sha_, data, len);
    }
  }

  std::string hex() {
    if (xxh_) {
      XXH128_canonical_t canonical;
      XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&xxh_state_));
      static const char kDigits[] = "0123456789abcdef";
      std::string out;
      for (unsigned char byte : canonical.digest) {
        // High half first: byte 0x3f gives "3f".
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
      }
      return out;
    }
    uint8_t digest[SHA256_DIGEST_LEN];
    sha256_end(&sha_, digest);
    char text[SHA256_HEX_LEN + 1];
    sha256_hex(digest, text);
    return text;
  }

 private:
  bool xxh_;
  // Only the state xxh_ selects is ever initialised.
  XXH3_state_t xxh_state_;
  sha256_stream sha_;
};

}  // namespace

bool mcard_hash_known(const std::string &algorithm) {
  return algorithm == MCARD_DIGEST_XXH128 || algorithm == MCARD_DIGEST_SHA256;
}

std::string mcard_hash_bytes(const std::string &algorithm, const void *data, size_t len) {
  hasher h(algorithm);
  h.add(data, len);
  return h.hex();
}

int mcard_hash_fd(int fd, const std::string &algorithm, uint64_t *size, std::string *hex) {
  int rc = os_fs_size(fd, size);
  hasher h(algorithm);
  std::vector<uint8_t> block(1u << 20);
  // The size is taken once and read in blocks of at most 1 MiB: 2.5 MiB take two full blocks and
  // one of half a MiB. An empty file skips the loop and gets the digest of no bytes.
  for (uint64_t left = *size; rc == 0 && left != 0;) {
    const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
    rc = os_fs_read_all(fd, block.data(), n);
    if (rc == 0) h.add(block.data(), n);
    left -= n;
  }
  if (rc != 0) return -1;
  *hex = h.hex();
  return 0;
}
