// The store reader's device callbacks over an image: whole aligned blocks
// through the bounce buffer, requests larger than it split.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/engine/mcard_device.h"
#include "storage/smss_owner.h"
#include "export/engine/mcard_internal.h"
#include "platform/volume.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

class DeviceCallbacks : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    image_ = dir_.path() + "/card.img";
    content_.resize(8u << 20);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    std::ofstream(image_, std::ios::binary)
        .write(reinterpret_cast<const char *>(content_.data()), static_cast<std::streamsize>(content_.size()));
    ASSERT_EQ(os_volume_set_image_block_size(GetParam()), 0);
    mod_.bounce = static_cast<uint8_t *>(os_volume_buffer_alloc(MCARD_BUF_SIZE));
    node_.mod = &mod_;
    node_.dev = os_volume_open(image_.c_str());
    ASSERT_NE(node_.dev, nullptr);
    ctl_.user_data = smss_owner_register(&node_);
    ASSERT_NE(ctl_.user_data, 0u);
  }
  void TearDown() override {
    smss_owner_unregister(ctl_.user_data);
    if (node_.dev != nullptr) os_volume_close(node_.dev);
    os_volume_buffer_free(mod_.bounce);
    os_volume_set_image_block_size(512);
  }

  test_support::temp_dir dir_;
  std::string image_;
  std::vector<uint8_t> content_;
  mcard_mod mod_{};
  mcard_mnode node_{};
  smss_ctrl ctl_{};
};

TEST_P(DeviceCallbacks, ReadsAndWritesAnyRange) {
  struct range {
    uint64_t pos;
    uint64_t size;
  } const ranges[] = {
      {1000, 100},            // inside two sectors
      {0, 512},               // exactly one
      {4095, 2},              // across a block boundary
      {777, 5u << 20},        // larger than the bounce buffer: split
      {3145728 - 10, 20},     // across the bounce buffer's size
  };
  for (const range &r : ranges) {
    SCOPED_TRACE(std::to_string(r.pos) + "+" + std::to_string(r.size));
    std::vector<uint8_t> got(r.size, 0xEE);
    ASSERT_EQ(mcard_smss_read(&ctl_, r.pos, r.size, got.data()), r.size);
    EXPECT_EQ(memcmp(got.data(), content_.data() + r.pos, r.size), 0);

    std::vector<uint8_t> patch(r.size);
    for (size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(mcard_smss_write(&ctl_, r.pos, r.size, patch.data()), 0);
    memcpy(content_.data() + r.pos, patch.data(), r.size);
    EXPECT_EQ(test_support::read_file(image_), content_);
  }
}

TEST_P(DeviceCallbacks, FailuresAreReported) {
  std::vector<uint8_t> buf(1024);
  // Past the end of the card.
  EXPECT_EQ(mcard_smss_read(&ctl_, content_.size() - 100, 200, buf.data()), 0u);
  EXPECT_EQ(mcard_smss_write(&ctl_, content_.size() - 100, 200, buf.data()), -1);
  // A control record of no card.
  smss_ctrl stranger{};
  stranger.user_data = ctl_.user_data + 1000;
  EXPECT_EQ(mcard_smss_read(&stranger, 0, 100, buf.data()), 0u);
  EXPECT_EQ(mcard_smss_write(&stranger, 0, 100, buf.data()), -1);
  EXPECT_EQ(test_support::read_file(image_), content_);
}

// Damage on a card that is there stays damage; a card that went away
// fails every access after, at once, as a missing device.
TEST_P(DeviceCallbacks, ACardThatWentAwayIsRemovedNotDamaged) {
  std::vector<uint8_t> buf(1024);
  const uint64_t end = content_.size();
  EXPECT_EQ(mcard_smss_read(&ctl_, end - 100, 200, buf.data()), 0u);  // past the end: damage
  EXPECT_FALSE(mcard_card_removed(&node_));
  ASSERT_EQ(mcard_smss_read(&ctl_, 0, 512, buf.data()), 512u);  // a good read ends the run
  // Failing reads with nothing good between, over more than a cluster.
  node_.stor_info.cluster_size = 4u << 20;
  const uint64_t fails[] = {end + (1u << 20), end - 100, end + (5u << 20)};  // within one cluster's span
  for (uint64_t at : fails) {
    EXPECT_EQ(mcard_smss_read(&ctl_, at, 200, buf.data()), 0u);
    EXPECT_FALSE(mcard_card_removed(&node_)) << at;
  }
  EXPECT_EQ(mcard_smss_read(&ctl_, end + (6u << 20), 512, buf.data()), 0u);
  EXPECT_TRUE(mcard_card_removed(&node_));
  errno = 0;
  EXPECT_EQ(mcard_smss_read(&ctl_, 0, 512, buf.data()), 0u);  // the image is intact, the card counts as gone
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(mcard_smss_write(&ctl_, 0, 512, buf.data()), -1);
  EXPECT_EQ(test_support::read_file(image_), content_);
}

TEST_P(DeviceCallbacks, ATruncatedImageIsARemovedCard) {
  std::vector<uint8_t> buf(1024);
  ASSERT_EQ(truncate(image_.c_str(), 1 << 20), 0);
  EXPECT_EQ(mcard_smss_read(&ctl_, 0, 512, buf.data()), 512u);  // what is left still reads
  EXPECT_FALSE(mcard_card_removed(&node_));
  errno = 0;
  EXPECT_EQ(mcard_smss_read(&ctl_, 2u << 20, 512, buf.data()), 0u);
  EXPECT_EQ(errno, ENODEV);  // so that no one retries it in pieces
  EXPECT_TRUE(mcard_card_removed(&node_));
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DeviceCallbacks, ::testing::Values(512u, 4096u));

TEST(CardGone, WhichFailuresMeanTheCardWentAway) {
  constexpr uint64_t kCluster = 128u << 20;
  const struct {
    int err;
    bool present;
    uint64_t eio_span;
    bool gone;
  } cases[] = {
      {ENODEV, true, 0, true},           {ENXIO, true, 0, true},
      {EIO, false, 0, true},             {EIO, true, 0, false},
      {EIO, true, kCluster, false},      {EIO, true, kCluster + 1, true},
      {EINVAL, true, 0, false},          {ENOSPC, true, 0, false},
      {EROFS, false, 0, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mcard__card_gone(c.err, c.present, c.eio_span, kCluster), c.gone)
        << "errno " << c.err << " present " << c.present << " span " << c.eio_span;
}

}  // namespace
