/*
 * Checks how the segments of a cluster are found and read back when index entries or metas are
 * damaged, and how many device reads this costs. Each test builds an in-memory card, breaks bytes
 * in some cases, opens one cluster for reading and compares what listing, seeking and reading
 * return. A segment with a broken index entry is expected to be reached another way, mostly
 * through its predecessor's meta, so it is lost only when that way fails too. The card is declared
 * before its reader, so the reader is destroyed first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/smss_internal.h"
#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/card_scenarios.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::card_geometry;
using test_support::mem_card;

// A device on a card with one reader on cluster cid.
struct reading {
  // smss_create gets a pointer to this member, so ctrl must be filled before the call and stay in
  // place while dev lives. A copied reading would also destroy dev twice.
  smss_ctrl ctrl;
  smss_dev *dev;
  smss_hdl *r = nullptr;
  reading(mem_card &card, uint32_t cid, uint32_t index_cache = 0) : ctrl(card.ctrl(0, index_cache, 0)) {
    dev = smss_create(&ctrl);
    if (dev != nullptr) r = smss_cluster_open(dev, cid, 'r');
  }
  ~reading() { smss_destroy(dev); }
  // Asks for up to 16 segments from sid 0 on, enough for the 8 of broken_index_card. num starts at
  // 0, so a call that fails without setting it gives an empty list; ret carries the code.
  std::vector<uint32_t> listed_sids(int32_t *ret) {
    std::vector<smss_seg_info> segs(16);
    int32_t num = 0;
    *ret = smss_segment_list(dev, r, 0, nullptr, 16, segs.data(), &num);
    std::vector<uint32_t> sids;
    for (int32_t i = 0; i < num; ++i) sids.push_back(segs[i].sid);
    return sids;
  }
};

// Cluster 3 of broken_index_card: 8 segments, some entries and metas broken.
TEST(CardSegments, ListingWalksOverBrokenIndexEntries) {
  struct listing {
    const char *name;
    std::vector<uint32_t> entries, metas;
    std::vector<uint32_t> sids;
  };
  // A good entry is enough to list a segment, even if its meta is broken. With a broken entry, a
  // walk needs the predecessor's meta and the segment's own: in the fourth case 4 is listed from
  // its entry, but its meta leads nowhere, so 5 is missing and the listing resumes at 6.
  const listing cases[] = {
      {"entry 3 broken: walked from segment 2's meta", {3}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"entry 0 broken: read from the first region", {0}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"entries 3, 4 broken: walked twice", {3, 4}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"entry 5 broken, meta 4 broken: no walk", {5}, {4}, {0, 1, 2, 3, 4, 6, 7}},
      {"entries 4, 5 broken, meta 4 broken: 4 unwalkable, 5 without predecessor", {4, 5}, {4}, {0, 1, 2, 3, 6, 7}},
      {"entry 7 broken, meta 7 broken: the last one lost", {7}, {7}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const listing &l : cases) {
    SCOPED_TRACE(l.name);
    mem_card card(test_support::broken_index_card(l.entries, l.metas));
    reading rd(card, 3);
    ASSERT_NE(rd.r, nullptr);
    int32_t ret = -1;
    EXPECT_EQ(rd.listed_sids(&ret), l.sids);
    EXPECT_EQ(ret, 0);
    // Each listed segment reads back whole, also when found by a walk.
    for (uint32_t sid : l.sids) {
      smss_seg_info got{};
      ASSERT_EQ(smss_segment_direct_seek(rd.dev, rd.r, sid, &got), 0);
      EXPECT_EQ(got.sid, sid);
      // Two sectors come first, then two per segment: sid 3 lies at (2 + 6) * 512 = 4096.
      EXPECT_EQ(got.pos, (2 + 2 * sid) * 512);
      std::vector<uint8_t> buf(400);
      uint32_t n = 0;
      ASSERT_EQ(smss_segment_read(rd.dev, rd.r, 400, buf.data(), &n), 0);
      // The buffer has room for 400 bytes but a segment holds 300; the unused tail must go before
      // the comparison.
      buf.resize(n);
      EXPECT_EQ(buf, test_support::seg_data(3, sid, 300)) << sid;
    }
  }
}

TEST(CardSegments, LookupCodes) {
  int32_t ret = 0;
  {
    // Segment 4 cannot be walked to, 5 has no predecessor: seeking either
    // lands on 6.
    mem_card card(test_support::broken_index_card({4, 5}, {4}));
    reading rd(card, 3);
    smss__reader *reader = reinterpret_cast<smss__reader *>(rd.r);
    smss_seg_info s{};
    // Without a predecessor to walk from, only the index entry can answer.
    EXPECT_EQ(smss__seg_in_stor_get(rd.dev, reader, 5, nullptr, &s), smss_err_seg_index_broken);
    ASSERT_EQ(smss__seg_in_stor_get(rd.dev, reader, 3, nullptr, &s), 0);
    smss_seg_info s4{};
    // Here the walk can leave segment 3, but the meta it arrives at is broken, which gives a
    // different code from a broken meta at the start.
    EXPECT_EQ(smss__seg_in_stor_get(rd.dev, reader, 4, &s, &s4), smss_err_no_seg_seeked);
    for (uint32_t sid : {4u, 5u}) {
      smss_seg_info got{};
      // The seek succeeds although it lands elsewhere, so a caller must look at got.sid.
      EXPECT_EQ(smss_segment_direct_seek(rd.dev, rd.r, sid, &got), 0);
      EXPECT_EQ(got.sid, 6u);
    }
    smss_seg_info got{};
    EXPECT_EQ(smss_segment_direct_seek(rd.dev, rd.r, 8, &got), smss_err_no_seg_seeked);
    EXPECT_EQ(got.sid, 0u) << "descriptor untouched";
    smss_seg_info one[1];
    int32_t num = -1;
    // Listing from the segment count is an empty success, while seeking there is an error. num
    // starts at -1 to show that the call sets it.
    EXPECT_EQ(smss_segment_list(rd.dev, rd.r, 8, nullptr, 1, one, &num), 0) << "start at seg_cnt";
    EXPECT_EQ(num, 0);
  }
  {
    // Walking from segment 3, whose meta is broken: -34.
    mem_card card(test_support::broken_index_card({4}, {3}));
    reading rd(card, 3);
    smss__reader *reader = reinterpret_cast<smss__reader *>(rd.r);
    smss_seg_info s3{};
    ASSERT_EQ(smss__seg_in_stor_get(rd.dev, reader, 3, nullptr, &s3), 0) << "from its index entry";
    smss_seg_info s4{};
    EXPECT_EQ(smss__seg_in_stor_get(rd.dev, reader, 4, &s3, &s4), smss_err_seg_meta_broken);
  }
  {
    // The only segment unreadable: nothing to list, nothing to seek.
    mem_card card(0);
    test_support::format_card(card, card_geometry{});
    ASSERT_EQ(test_support::record_card(card.ctrl(), 2, {300}, true), 0);
    // Both breaks are needed, as a broken entry 0 alone still leaves the segment readable. The
    // second address is byte 20 of segment 0, which starts 1024 bytes into cluster 2.
    test_support::break_byte(card.image(), 3ull * 64 * 1024 - 44 + 10);
    test_support::break_byte(card.image(), 2ull * 64 * 1024 + 1024 + 20);
    reading rd(card, 2);
    EXPECT_TRUE(rd.listed_sids(&ret).empty());
    EXPECT_EQ(ret, smss_err_found_no_segment);
    smss_seg_info got{};
    EXPECT_EQ(smss_segment_direct_seek(rd.dev, rd.r, 0, &got), smss_err_found_no_segment);
  }
}

// Entry and meta of segment 0 are both broken, so the first read must deliver segment 1. It stops
// at that segment's 300 bytes although 1000 fit.
TEST(CardSegments, ReadWithoutSeekStartsAtTheFirstReadableSegment) {
  mem_card card(test_support::broken_index_card({0}, {0}));
  reading rd(card, 3);
  std::vector<uint8_t> buf(1000);
  uint32_t n = 0;
  ASSERT_EQ(smss_segment_read(rd.dev, rd.r, 1000, buf.data(), &n), 0);
  buf.resize(n);
  EXPECT_EQ(buf, test_support::seg_data(3, 1, 300));
}

TEST(CardSegments, LongSegmentComesInBufferSizedPieces) {
  const uint32_t mib = 1024 * 1024;
  card_geometry g{512, 8 * mib, 3};
  mem_card card(0);
  test_support::format_card(card, g);
  ASSERT_EQ(test_support::record_card(card.ctrl(), 2, {5 * mib}, true), 0);
  reading rd(card, 2);
  smss_seg_info got{};
  ASSERT_EQ(smss_segment_direct_seek(rd.dev, rd.r, 0, &got), 0);
  std::vector<uint8_t> buf(3 * mib), all;
  std::vector<uint32_t> pieces;
  uint32_t n = 0;
  // Reset after the seek, so that only the reads of the loop are counted.
  card.reset_counts();
  // A successful read of 0 bytes marks the segment's end; the limit of 5 pieces stops the loop if
  // that never comes.
  do {
    ASSERT_EQ(smss_segment_read(rd.dev, rd.r, 3 * mib, buf.data(), &n), 0);
    pieces.push_back(n);
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  } while (n != 0 && pieces.size() < 5);
  EXPECT_EQ(pieces, (std::vector<uint32_t>{3 * mib, 2 * mib, 0}));
  EXPECT_EQ(card.reads(), 2u) << "one device read per piece, none at the end";
  EXPECT_EQ(all, test_support::seg_data(2, 0, 5 * mib));
  // Seeking the same segment again rewinds it.
  ASSERT_EQ(smss_segment_direct_seek(rd.dev, rd.r, 0, &got), 0);
  ASSERT_EQ(smss_segment_read(rd.dev, rd.r, 3 * mib, buf.data(), &n), 0);
  EXPECT_EQ(n, 3 * mib);
}

TEST(CardSegments, ListingAWindowOfIndexEntriesCostsOneDeviceRead) {
  // The cluster ends at the store's end, so the first window already holds
  // entries 0 to 2047.
  card_geometry g{512, 4 * 1024 * 1024, 3};
  mem_card card(0);
  test_support::format_card(card, g);
  ASSERT_EQ(test_support::record_card(card.ctrl(16, 0, 0), 2, std::vector<uint32_t>(2048, 1), true), 0);
  reading rd(card, 2, 2048);
  ASSERT_NE(rd.r, nullptr);
  std::vector<smss_seg_info> segs(2048);
  int32_t num = 0;
  // Opening the reader may read the device too; resetting here keeps that out of the count.
  card.reset_counts();
  ASSERT_EQ(smss_segment_list(rd.dev, rd.r, 0, nullptr, 2048, segs.data(), &num), 0);
  EXPECT_EQ(num, 2048);
  EXPECT_EQ(card.reads(), 1u);
  EXPECT_EQ(segs[2047].sid, 2047u);
  EXPECT_EQ(segs[2047].pos, 2 * 512 + 2047u * 1024);
}

// Of a long run of failures of one kind, the first 200 are logged, then
// only every thousandth from 2000 on.
TEST(CardSegments, FailureCountersLimitTheLog) {
  // Segment 4 is walked to from segment 3, whose meta is broken: one failed
  // walk and one failed lookup per listing.
  mem_card card(test_support::broken_index_card({4}, {3}));
  reading rd(card, 3);
  struct when {
    int32_t before;
    bool logged;
  };
  // The value tested is the count before the failure: 199 is the 200th failure and still logged,
  // 200 is not. 1000 is a multiple of a thousand but below 2000, so it stays silent.
  const when cases[] = {{0, true}, {199, true}, {200, false}, {1000, false}, {1001, false},
                        {1999, false}, {2000, true}, {2001, false}, {3000, true}};
  for (const when &w : cases) {
    SCOPED_TRACE(w.before);
    // Presetting both counters avoids producing thousands of failures. They outlive a listing, so
    // each case sets them anew.
    smss__seg_list_err_count = w.before;
    smss__seg_walk_err_count = w.before;
    testing::internal::CaptureStdout();
    int32_t ret = 0;
    rd.listed_sids(&ret);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(smss__seg_list_err_count, w.before + 1);
    EXPECT_EQ(smss__seg_walk_err_count, w.before + 1);
    // The brackets make the number match exactly: 200 is not found within 2000.
    const std::string first = "err_count[" + std::to_string(w.before) + "] Can't find seg-info";
    EXPECT_EQ(log.find(first) != std::string::npos, w.logged) << log;
    const std::string walk = "err_count[" + std::to_string(w.before) + "] seg-meta at cid[3]";
    EXPECT_EQ(log.find(walk) != std::string::npos, w.logged) << log;
  }
}

}  // namespace
