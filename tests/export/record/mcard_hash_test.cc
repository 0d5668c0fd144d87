#include "export/record/mcard_hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "export/record/mcard_record.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace {

// Digests as xxh128sum and sha256sum print them: a swapped half or byte
// order of XXH3-128 would not be found by those tools.
TEST(McardHash, DigestsAsTheirToolsPrintThem) {
  struct {
    const char *algorithm;
    std::string data;
    const char *hex;
  } cases[] = {
      {MCARD_DIGEST_XXH128, "", "99aa06d3014798d86001c324468d497f"},
      {MCARD_DIGEST_XXH128, "abc", "06b05ab6733a618578af5f94892f3950"},
      {MCARD_DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {MCARD_DIGEST_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mcard_hash_bytes(c.algorithm, c.data.data(), c.data.size()), c.hex) << c.algorithm << " " << c.data;
  }
  EXPECT_TRUE(mcard_hash_known(MCARD_DIGEST_XXH128));
  EXPECT_TRUE(mcard_hash_known(MCARD_DIGEST_SHA256));
  EXPECT_FALSE(mcard_hash_known("md5"));
  EXPECT_FALSE(mcard_hash_known(""));
}

// A file read in blocks gives the digest of its bytes in one piece, past
// the block size and not a multiple of it.
TEST(McardHash, FileReadInBlocksAsInOnePiece) {
  test_support::temp_dir dir;
  std::vector<char> bytes(3u * 1024 * 1024 + 4099);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string path = dir.path() + "/f";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (const char *algorithm : {MCARD_DIGEST_XXH128, MCARD_DIGEST_SHA256}) {
    const int fd = os_fs_open_read(OS_FS_CWD, path.c_str());
    ASSERT_GE(fd, 0);
    uint64_t size = 0;
    std::string hex;
    ASSERT_EQ(mcard_hash_fd(fd, algorithm, &size, &hex), 0);
    os_fs_close(fd);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(hex, mcard_hash_bytes(algorithm, bytes.data(), bytes.size())) << algorithm;
  }
}

}  // namespace
