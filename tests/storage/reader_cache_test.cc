// The window cache: moving by whole windows, the end-of-store clamp, reads
// across windows, the read-only refusal and the write-back of changed bytes.
#include <gtest/gtest.h>

#include <numeric>

#include "storage/smss_internal.h"
#include "tests/storage/reader_card_image.h"

namespace {

using reader_test::current;
using reader_test::fake_device;

class ReaderCache : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.bytes.resize(10000);
    for (size_t i = 0; i < store_.bytes.size(); ++i) store_.bytes[i] = static_cast<uint8_t>(i % 251);
    current() = &store_;
    dev_ = smss_dev{};
    dev_.ctrl = reader_test::make_ctrl();
    dev_.stor_info.total_stor_size = store_.bytes.size();
  }
  void TearDown() override {
    for (smss__cache *c : caches_) smss__cache_destroy(&dev_, c);
    EXPECT_EQ(store_.live_allocs, 0);
  }
  smss__cache *make(uint32_t type, uint32_t len, uint64_t pos) {
    smss__cache *c = smss__cache_create(&dev_, type, len, pos);
    if (c != nullptr) caches_.push_back(c);
    return c;
  }

  fake_device store_;
  smss_dev dev_;
  std::vector<smss__cache *> caches_;
};

TEST_F(ReaderCache, WindowPastTheEndIsMovedBackToEndThere) {
  smss__cache *c = make(0, 1000, 9500);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->base_pos_in_stor, 9000u);
  EXPECT_EQ(c->data_len, 1000u);
  // A window longer than the store starts at 0.
  smss__cache *big = make(0, 20000, 300);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->base_pos_in_stor, 0u);
}

TEST_F(ReaderCache, SeeksMoveOneWindowOrJump) {
  const struct {
    uint64_t target;
    uint64_t base;
    uint32_t cursor;
  } steps[] = {
      {5200, 5000, 200},  // inside: no move
      {4500, 4000, 500},  // less than a window below: the window ending at the old start
      {2000, 2000, 0},    // two windows below: starts at the target
      {2999, 2000, 999},
      {3100, 3100, 0},    // past the window: starts at the target
      {8500, 8500, 0},    // far above: at the target
      {9800, 9000, 800},  // next window clamped to the end
  };
  smss__cache *c = make(0, 1000, 5000);
  ASSERT_NE(c, nullptr);
  for (const auto &s : steps) {
    ASSERT_EQ(smss__cache_seek(&dev_, c, s.target, 0), smss_err_ok) << s.target;
    EXPECT_EQ(c->base_pos_in_stor, s.base) << s.target;
    EXPECT_EQ(c->cursor, s.cursor) << s.target;
    uint8_t b = 0;
    if (s.target < 10000) {
      ASSERT_EQ(smss__cache_read(&dev_, c, 1, &b), 1u);
      EXPECT_EQ(b, s.target % 251);
    }
  }
  // Relative seek, negative offset.
  ASSERT_EQ(smss__cache_seek(&dev_, c, static_cast<uint64_t>(-801), 1), smss_err_ok);
  EXPECT_EQ(c->base_pos_in_stor + c->cursor, 9000u);
}

TEST_F(ReaderCache, SeekToTheEndIsAllowedButNotBeyond) {
  smss__cache *c = make(0, 1000, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(smss__cache_seek(&dev_, c, 10000, 0), smss_err_ok);
  EXPECT_EQ(smss__cache_seek(&dev_, c, 10001, 0), smss_err_exceed_end);
  uint8_t b;
  EXPECT_EQ(smss__cache_read(&dev_, c, 1, &b), 0u) << "nothing lies at the end";
}

TEST_F(ReaderCache, ReadAcrossWindowsReturnsTheFullCount) {
  smss__cache *c = make(0, 1000, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(smss__cache_seek(&dev_, c, 990, 0), smss_err_ok);
  std::vector<uint8_t> got(2500);
  ASSERT_EQ(smss__cache_read(&dev_, c, 2500, got.data()), 2500u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (990 + i) % 251) << i;
  // Short at the store's end.
  ASSERT_EQ(smss__cache_seek(&dev_, c, 9990, 0), smss_err_ok);
  EXPECT_EQ(smss__cache_read(&dev_, c, 44, got.data()), 10u);
}

TEST_F(ReaderCache, FailedLoadServesNoStaleBytes) {
  smss__cache *c = make(0, 1000, 0);
  ASSERT_NE(c, nullptr);
  store_.fail_reads = true;
  EXPECT_EQ(smss__cache_seek(&dev_, c, 5000, 0), smss_err_read_fail);
  // The window moved while its buffer still holds bytes 0..999: none of
  // them is served for the new place, and the next seek loads again.
  uint8_t b[44];
  EXPECT_EQ(smss__cache_read(&dev_, c, sizeof(b), b), 0u);
  EXPECT_EQ(smss__cache_seek(&dev_, c, 5100, 0), smss_err_read_fail);
  store_.fail_reads = false;
  ASSERT_EQ(smss__cache_seek(&dev_, c, 5100, 0), smss_err_ok);
  ASSERT_EQ(smss__cache_read(&dev_, c, 1, b), 1u);
  EXPECT_EQ(b[0], 5100 % 251);
}

TEST_F(ReaderCache, ReadOnlyWindowRefusesWrites) {
  smss__cache *c = make(0, 1000, 0);
  ASSERT_NE(c, nullptr);
  const std::vector<uint8_t> before(c->addr, c->addr + c->cache_len);
  uint8_t src[8] = {};
  EXPECT_EQ(smss__cache_write(&dev_, c, sizeof(src), src), smss_err_illegal_oper);
  EXPECT_EQ(smss__cache_flush(&dev_, c), smss_err_illegal_oper);
  EXPECT_EQ(std::vector<uint8_t>(c->addr, c->addr + c->cache_len), before);
}

TEST_F(ReaderCache, WritesReachTheCardAsOneChangedRange) {
  smss__cache *c = make(2, 1000, 1000);
  ASSERT_NE(c, nullptr);
  const int writes0 = store_.writes;
  uint8_t rec[56];
  memset(rec, 0xAB, sizeof(rec));
  ASSERT_EQ(smss__cache_seek(&dev_, c, 1100, 0), smss_err_ok);
  ASSERT_EQ(smss__cache_write(&dev_, c, sizeof(rec), rec), smss_err_ok);
  EXPECT_EQ(store_.writes, writes0) << "held until flushed";
  EXPECT_EQ(store_.bytes[1100], 1100 % 251);
  ASSERT_EQ(smss__cache_flush(&dev_, c), smss_err_ok);
  EXPECT_EQ(store_.writes, writes0 + 1);
  EXPECT_EQ(store_.bytes[1100], 0xAB);
  EXPECT_EQ(store_.bytes[1155], 0xAB);
  EXPECT_EQ(store_.bytes[1156], 1156 % 251);
  EXPECT_EQ(store_.bytes[1099], 1099 % 251);
  EXPECT_EQ(smss__cache_flush(&dev_, c), smss_err_ok);
  EXPECT_EQ(store_.writes, writes0 + 1) << "nothing left to write";

  // A failed write-back keeps the range for the next flush.
  store_.fail_writes = true;
  ASSERT_EQ(smss__cache_seek(&dev_, c, 1500, 0), smss_err_ok);
  ASSERT_EQ(smss__cache_write(&dev_, c, sizeof(rec), rec), smss_err_ok);
  EXPECT_NE(smss__cache_flush(&dev_, c), smss_err_ok);
  store_.fail_writes = false;
  ASSERT_EQ(smss__cache_flush(&dev_, c), smss_err_ok);
  EXPECT_EQ(store_.bytes[1500], 0xAB);

  // Moving the window writes its changes back first.
  ASSERT_EQ(smss__cache_seek(&dev_, c, 1970, 0), smss_err_ok);
  ASSERT_EQ(smss__cache_write(&dev_, c, sizeof(rec), rec), smss_err_ok);
  EXPECT_EQ(store_.bytes[1970], 0xAB) << "the part in the old window went out when it moved";
  EXPECT_EQ(c->base_pos_in_stor, 2000u);
  ASSERT_EQ(smss__cache_seek(&dev_, c, 7000, 0), smss_err_ok);
  EXPECT_EQ(store_.bytes[2025], 0xAB) << "the rest went out when it moved again";
  EXPECT_EQ(store_.bytes[2026], 2026 % 251);
}

TEST_F(ReaderCache, FailedAllocationLeavesNothing) {
  struct refuse {
    static void *malloc(smss_ctrl *, uint32_t) { return nullptr; }
  };
  dev_.ctrl.dev_malloc = refuse::malloc;
  EXPECT_EQ(make(0, 1000, 0), nullptr);
}

}  // namespace
