#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/volume.h"
#include "tests/support/temp_dir.h"

namespace {

struct buffer_free {
  void operator()(void *p) const { os_volume_buffer_free(p); }
};
using aligned_buffer = std::unique_ptr<unsigned char, buffer_free>;

aligned_buffer make_buffer(size_t size) {
  return aligned_buffer(static_cast<unsigned char *>(os_volume_buffer_alloc(size)));
}

struct volume_close {
  void operator()(os_volume *v) const { os_volume_close(v); }
};
using volume_ptr = std::unique_ptr<os_volume, volume_close>;

std::vector<unsigned char> pattern(size_t size) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return bytes;
}

std::vector<unsigned char> slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

class VolumeIo : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() + "/card.img";
    original_ = pattern(64 * 1024);
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char *>(original_.data()),
                                                  static_cast<std::streamsize>(original_.size()));
  }
  void TearDown() override {
    os_volume_set_read_only(0);
    os_volume_set_image_block_size(512);
  }

  test_support::temp_dir dir_;
  std::string image_;
  std::vector<unsigned char> original_;
};

// The card behind a volume is there until its image shrinks, goes or is
// replaced; growing or being written does not take it away.
TEST_F(VolumeIo, PresentUntilTheImageShrinksGoesOrIsReplaced) {
  const std::string other = dir_.path() + "/other.img";
  const struct {
    const char *what;
    void (*change)(const std::string &image, const std::string &other);
    bool present;
  } cases[] = {
      {"untouched", [](const std::string &, const std::string &) {}, true},
      {"grown", [](const std::string &image, const std::string &) { ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0); }, true},
      {"truncated", [](const std::string &image, const std::string &) { ASSERT_EQ(truncate(image.c_str(), 4096), 0); }, false},
      {"removed", [](const std::string &image, const std::string &) { ASSERT_EQ(unlink(image.c_str()), 0); }, false},
      {"replaced",
       [](const std::string &image, const std::string &other) {
         std::ofstream(other, std::ios::binary) << std::string(64 * 1024, 'x');
         ASSERT_EQ(rename(other.c_str(), image.c_str()), 0);
       },
       false},
  };
  for (const auto &c : cases) {
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char *>(original_.data()),
                                                  static_cast<std::streamsize>(original_.size()));
    volume_ptr vol(os_volume_open(image_.c_str()));
    ASSERT_NE(vol, nullptr);
    EXPECT_NE(os_volume_present(vol.get()), 0) << c.what;
    c.change(image_, other);
    EXPECT_EQ(os_volume_present(vol.get()) != 0, c.present) << c.what;
  }
  EXPECT_EQ(os_volume_present(nullptr), 0);
}

// A descriptor opened elsewhere makes the same volume as the path would,
// read-only when it is; one lent for a path stands in for opening it.
TEST_F(VolumeIo, VolumesOfDescriptorsOpenedElsewhere) {
  auto first_block = [](os_volume *vol) {
    aligned_buffer buf = make_buffer(512);
    uint32_t got = 0;
    EXPECT_EQ(os_volume_seek(vol, 0), 0);
    EXPECT_EQ(os_volume_read(vol, buf.get(), 512, &got), 0);
    return std::vector<unsigned char>(buf.get(), buf.get() + got);
  };
  const std::vector<unsigned char> head(original_.begin(), original_.begin() + 512);
  for (const int mode : {O_RDWR, O_RDONLY}) {
    volume_ptr vol(os_volume_open_fd(open(image_.c_str(), mode | O_CLOEXEC), image_.c_str()));
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(os_volume_size(vol.get()), original_.size());
    EXPECT_EQ(os_volume_read_only(vol.get()), mode == O_RDONLY ? 1 : 0);
    EXPECT_EQ(first_block(vol.get()), head);
    EXPECT_NE(os_volume_present(vol.get()), 0);
  }
  // Lent for a path: opening the path takes it (read-only, as lent,
  // where the path itself would open for writing).
  const std::string &device = image_;
  const int fd = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(os_volume_lend_fd(device.c_str(), fd), 0);
  close(fd);  // the layer keeps its own
  for (int i = 0; i < 2; ++i) {  // each volume has a duplicate of its own
    volume_ptr vol(os_volume_open(device.c_str()));
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(os_volume_read_only(vol.get()), 1);
    EXPECT_EQ(first_block(vol.get()), head);
  }
  // Said to be gone (the disk service's word): reads fail as a missing
  // device's; a descriptor lent again brings it back.
  {
    volume_ptr vol(os_volume_open(device.c_str()));
    ASSERT_NE(vol, nullptr);
    ASSERT_EQ(os_volume_set_gone(device.c_str(), 1), 0);
    aligned_buffer buf = make_buffer(512);
    uint32_t got = 0;
    errno = 0;
    EXPECT_EQ(os_volume_read(vol.get(), buf.get(), 512, &got), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(os_volume_present(vol.get()), 0);
    const int again = open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(os_volume_lend_fd(device.c_str(), again), 0);
    close(again);
    EXPECT_NE(os_volume_present(vol.get()), 0);
  }
  ASSERT_EQ(os_volume_lend_fd(device.c_str(), -1), 0);
  {
    volume_ptr vol(os_volume_open(device.c_str()));  // the path itself again
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(os_volume_read_only(vol.get()), 0);
  }
  // Not a volume: refused, and the descriptor closed.
  errno = 0;
  EXPECT_EQ(os_volume_open_fd(open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC), "dir"), nullptr);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(os_volume_open_fd(-1, "none"), nullptr);
  EXPECT_EQ(os_volume_lend_fd(nullptr, 0), -1);
}

TEST_F(VolumeIo, ReadsAndWritesWholeBlocksOfAnImage) {
  volume_ptr vol(os_volume_open(image_.c_str()));
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(os_volume_size(vol.get()), original_.size());
  EXPECT_EQ(os_volume_block_size(vol.get()), 512u);
  EXPECT_EQ(os_volume_read_only(vol.get()), 0);

  aligned_buffer buf = make_buffer(1024);
  uint32_t done = 0;
  ASSERT_EQ(os_volume_seek(vol.get(), 512), 0);
  ASSERT_EQ(os_volume_read(vol.get(), buf.get(), 1024, &done), 0);
  EXPECT_EQ(done, 1024u);
  EXPECT_EQ(memcmp(buf.get(), original_.data() + 512, 1024), 0);

  memset(buf.get(), 0xAB, 1024);
  ASSERT_EQ(os_volume_seek(vol.get(), 4096), 0);
  ASSERT_EQ(os_volume_write(vol.get(), buf.get(), 1024, &done), 0);
  EXPECT_EQ(done, 1024u);
  vol.reset();
  std::vector<unsigned char> expected = original_;
  memset(expected.data() + 4096, 0xAB, 1024);
  EXPECT_EQ(slurp(image_), expected);
}

TEST_F(VolumeIo, UnalignedAndOutOfRangeRequestsFail) {
  volume_ptr vol(os_volume_open(image_.c_str()));
  ASSERT_NE(vol, nullptr);
  aligned_buffer buf = make_buffer(2048);
  uint32_t done = 7;
  struct {
    uint64_t pos;
    uint32_t len;
    size_t buf_offset;
  } const unaligned[] = {{1000, 512, 0}, {512, 100, 0}};  // buffers: see the O_DIRECT device test
  for (const auto &c : unaligned) {
    ASSERT_EQ(os_volume_seek(vol.get(), c.pos), 0);
    errno = 0;
    EXPECT_EQ(os_volume_read(vol.get(), buf.get() + c.buf_offset, c.len, &done), -1) << c.pos << " " << c.len;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_volume_write(vol.get(), buf.get() + c.buf_offset, c.len, &done), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // At the end a read comes up short, a write is refused.
  ASSERT_EQ(os_volume_seek(vol.get(), original_.size() - 512), 0);
  ASSERT_EQ(os_volume_read(vol.get(), buf.get(), 2048, &done), 0);
  EXPECT_EQ(done, 512u);
  ASSERT_EQ(os_volume_seek(vol.get(), original_.size() - 512), 0);
  EXPECT_EQ(os_volume_write(vol.get(), buf.get(), 1024, &done), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(slurp(image_), original_);
}

TEST_F(VolumeIo, MissingOrUnusablePathsDoNotOpen) {
  EXPECT_EQ(os_volume_open((dir_.path() + "/none.img").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_volume_open(dir_.path().c_str()), nullptr);  // a directory
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(os_volume_open(""), nullptr);
}

// Repairs on a card that must not be written stay in memory and are read
// back; the card itself keeps every byte.
void check_overlay(os_volume *vol, const std::string &image, const std::vector<unsigned char> &original) {
  ASSERT_EQ(os_volume_read_only(vol), 1);
  aligned_buffer buf = make_buffer(2048);
  memset(buf.get(), 0x5A, 1024);
  uint32_t done = 0;
  ASSERT_EQ(os_volume_seek(vol, 1024), 0);
  ASSERT_EQ(os_volume_write(vol, buf.get(), 1024, &done), 0);
  EXPECT_EQ(done, 1024u);
  EXPECT_EQ(os_volume_overlay_bytes(vol), 1024u);

  // A read that straddles patched and untouched blocks sees both.
  ASSERT_EQ(os_volume_seek(vol, 512), 0);
  ASSERT_EQ(os_volume_read(vol, buf.get(), 2048, &done), 0);
  ASSERT_EQ(done, 2048u);
  EXPECT_EQ(memcmp(buf.get(), original.data() + 512, 512), 0);
  for (int i = 512; i < 1536; ++i) ASSERT_EQ(buf.get()[i], 0x5A) << i;
  EXPECT_EQ(memcmp(buf.get() + 1536, original.data() + 2048, 512), 0);
  EXPECT_EQ(slurp(image), original);
}

TEST_F(VolumeIo, ReadOnlyByRequestKeepsWritesInMemory) {
  os_volume_set_read_only(1);
  testing::internal::CaptureStderr();
  volume_ptr vol(os_volume_open(image_.c_str()));
  volume_ptr again(os_volume_open(image_.c_str()));
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_NE(vol, nullptr);
  ASSERT_NE(again, nullptr);
  check_overlay(vol.get(), image_, original_);
  // The caller chose it: nothing is said (only a card that cannot be
  // written is announced).
  EXPECT_EQ(said, "");
  // Another handle on the same card does not see this one's repairs.
  aligned_buffer buf = make_buffer(512);
  uint32_t done = 0;
  ASSERT_EQ(os_volume_seek(again.get(), 1024), 0);
  ASSERT_EQ(os_volume_read(again.get(), buf.get(), 512, &done), 0);
  EXPECT_EQ(memcmp(buf.get(), original_.data() + 1024, 512), 0);
}

TEST_F(VolumeIo, CardThatCannotBeWrittenOpensReadOnly) {
  ASSERT_EQ(chmod(image_.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto check = [&] {
    volume_ptr vol(os_volume_open(image_.c_str()));
    ASSERT_NE(vol, nullptr);
    check_overlay(vol.get(), image_, original_);
  };
  if (geteuid() != 0) {
    check();
    return;
  }
  // Root writes through file permissions: check as an ordinary user.
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        check();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A block device the kernel marks read-only (as an SD card with its switch
// set) opens read-only too. Needs a loop device (root).
TEST_F(VolumeIo, ReadOnlyBlockDeviceOpensReadOnly) {
  FILE *p = popen(("losetup -f --show -r " + image_ + " 2>/dev/null").c_str(), "r");
  char device[64] = {};
  const bool attached = p != nullptr && fgets(device, sizeof device, p) != nullptr;
  if (p != nullptr) pclose(p);
  if (!attached) GTEST_SKIP() << "no loop device";
  device[strcspn(device, "\n")] = '\0';
  volume_ptr vol(os_volume_open(device));
  const bool opened = vol != nullptr;
  if (opened) {
    EXPECT_EQ(os_volume_size(vol.get()), original_.size());
    EXPECT_EQ(os_volume_block_size(vol.get()), 512u);
    check_overlay(vol.get(), image_, original_);
  }
  vol.reset();
  EXPECT_EQ(system(("losetup -d " + std::string(device)).c_str()), 0);
  EXPECT_TRUE(opened) << device;
}

TEST_F(VolumeIo, LargerBlocksNeedLargerAlignment) {
  ASSERT_EQ(os_volume_set_image_block_size(4096), 0);
  EXPECT_EQ(os_volume_set_image_block_size(1000), -1);
  EXPECT_EQ(os_volume_set_image_block_size(256), -1);
  volume_ptr vol(os_volume_open(image_.c_str()));
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(os_volume_block_size(vol.get()), 4096u);
  aligned_buffer buf = make_buffer(8192);
  uint32_t done = 0;
  ASSERT_EQ(os_volume_seek(vol.get(), 512), 0);
  EXPECT_EQ(os_volume_read(vol.get(), buf.get(), 4096, &done), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(os_volume_seek(vol.get(), 4096), 0);
  ASSERT_EQ(os_volume_read(vol.get(), buf.get(), 8192, &done), 0);
  EXPECT_EQ(memcmp(buf.get(), original_.data() + 4096, 8192), 0);
}

// Requests at any position and of any length, into buffers of any
// alignment, through a small bounce buffer; writes land on the card (or in
// the overlay of a read-only one) byte for byte.
TEST_F(VolumeIo, ReadsAndWritesAtAnyPosition) {
  struct request {
    uint64_t pos;
    uint64_t len;
    size_t buf_offset;
  } const requests[] = {
      {0, 65536, 0}, {1, 1, 0}, {511, 2, 3}, {700, 9000, 8}, {4096, 4096, 0}, {5000, 20000, 1}, {65535, 1, 0},
  };
  for (const int read_only : {0, 1}) {
    SCOPED_TRACE(read_only);
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char *>(original_.data()),
                                                  static_cast<std::streamsize>(original_.size()));
    os_volume_set_read_only(read_only);
    testing::internal::CaptureStderr();
    volume_ptr vol(os_volume_open(image_.c_str()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(vol, nullptr);
    aligned_buffer bounce = make_buffer(1024);
    std::vector<unsigned char> card = original_;
    std::vector<unsigned char> buf(65536 + 16);
    for (const request &r : requests) {
      SCOPED_TRACE(r.pos);
      ASSERT_EQ(os_volume_read_at(vol.get(), r.pos, buf.data() + r.buf_offset, r.len, bounce.get(), 1024), 0);
      EXPECT_EQ(memcmp(buf.data() + r.buf_offset, card.data() + r.pos, r.len), 0);
      for (uint64_t i = 0; i < r.len; ++i) buf[r.buf_offset + i] = static_cast<unsigned char>(~buf[r.buf_offset + i]);
      ASSERT_EQ(os_volume_write_at(vol.get(), r.pos, buf.data() + r.buf_offset, r.len, bounce.get(), 1024), 0);
      memcpy(card.data() + r.pos, buf.data() + r.buf_offset, r.len);
      ASSERT_EQ(os_volume_read_at(vol.get(), 0, buf.data() + 5, 65536, bounce.get(), 1024), 0);
      EXPECT_EQ(memcmp(buf.data() + 5, card.data(), 65536), 0);
    }
    vol.reset();
    EXPECT_EQ(slurp(image_), read_only != 0 ? original_ : card);
    // Past the end: the read fails.
    vol.reset(os_volume_open(image_.c_str()));
    errno = 0;
    EXPECT_EQ(os_volume_read_at(vol.get(), 65000, buf.data(), 1000, bounce.get(), 1024), -1);
    EXPECT_EQ(errno, EIO);
  }
}

// A read that failed inside the volume failed on the medium, unless the
// device went away; one past the end never did.
TEST_F(VolumeIo, ReadFailuresOnTheMediumAreToldFromOthers) {
  std::unique_ptr<os_volume, volume_close> vol(os_volume_open(image_.c_str()));
  ASSERT_NE(vol, nullptr);
  const uint64_t size = os_volume_size(vol.get());
  EXPECT_NE(os_volume_read_failed_on_medium(vol.get(), 512, 512, EIO), 0);
  EXPECT_NE(os_volume_read_failed_on_medium(vol.get(), size - 512, 512, EIO), 0);
  EXPECT_EQ(os_volume_read_failed_on_medium(vol.get(), size - 512, 1024, EIO), 0) << "past the end";
  EXPECT_EQ(os_volume_read_failed_on_medium(vol.get(), 512, 512, ENODEV), 0) << "removed";
  EXPECT_EQ(os_volume_read_failed_on_medium(vol.get(), 512, 512, ENXIO), 0) << "removed";
  EXPECT_EQ(os_volume_read_failed_on_medium(nullptr, 512, 512, EIO), 0);
}

TEST(VolumeBuffer, IsAlignedAndZeroed) {
  for (size_t size : {size_t{1}, size_t{4096}, size_t{3145728}}) {
    aligned_buffer buf = make_buffer(size);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.get()) % OS_VOLUME_BUFFER_ALIGN, 0u);
    for (size_t i = 0; i < size; i += 1 + size / 64) ASSERT_EQ(buf.get()[i], 0);
  }
}

}  // namespace
