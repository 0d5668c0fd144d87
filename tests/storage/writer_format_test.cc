/*
 * Formats in-memory cards and checks the result three ways: through a freshly opened device, as
 * raw bytes at the places records belong, and after a failure at each step. Cluster 0 holds the
 * boot record, the store meta and one info sector per cluster, cluster 1 stays empty, and
 * recordings can use cluster 2 onward. Refused parameters must leave the card without a single
 * write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::card_geometry;
using test_support::mem_card;

std::string tag_at(const mem_card &card, uint64_t pos) {
  return std::string(reinterpret_cast<const char *>(card.image().data() + pos), 4);
}

// Checks from up to but not including to; an empty range counts as zero.
bool zero_range(const mem_card &card, uint64_t from, uint64_t to) {
  return std::all_of(card.image().begin() + from, card.image().begin() + to, [](uint8_t b) { return b == 0; });
}

TEST(WriterFormat, FormattedCardIsAnEmptyStoreThatNeedsNoRepair) {
  struct geo {
    uint32_t sector, cluster;
    uint64_t size;
    uint32_t clusters;
  };
  const geo cases[] = {
      {512, 64 * 1024, 6 * 64 * 1024, 6},
      {512, 64 * 1024, 6 * 64 * 1024 + 1000, 6},  // a tail shorter than a cluster stays unused
      {4096, 64 * 1024, 16 * 64 * 1024, 16},      // as many clusters as the boot cluster has sectors
      {512, 4096, 8 * 4096, 8},                   // the smallest cluster
  };
  for (const geo &g : cases) {
    SCOPED_TRACE(testing::Message() << g.sector << "/" << g.cluster << "/" << g.size);
    mem_card card(g.size);
    smss_ctrl c = card.ctrl();
    ASSERT_EQ(smss_format(&c, g.size, g.sector, g.cluster), 0);
    // Drops the writes made by formatting, so the zero expected at the end covers opening,
    // querying, listing and destroying.
    card.reset_counts();
    smss_dev *dev = smss_create(&c);
    ASSERT_NE(dev, nullptr);
    smss_stor_info si{};
    ASSERT_EQ(smss_info_get(dev, &si), 0);
    EXPECT_EQ(dev->err_code, 0);
    EXPECT_EQ(si.state, 0);
    EXPECT_EQ(si.sector_size, g.sector);
    EXPECT_EQ(si.cluster_size, g.cluster);
    EXPECT_EQ(si.total_cluster_num, g.clusters);
    // The full size is reported, unused tail included: 394216 bytes in the second case, though six
    // clusters cover only 393216.
    EXPECT_EQ(si.total_stor_size, g.size);
    EXPECT_EQ(si.free_cluster_num, g.clusters - 2);
    EXPECT_EQ(si.exception_cluster_num, 0u);
    EXPECT_EQ(si.total_data_size, 0u);
    smss_cluster_desc d[4];
    // Starts at -1 so that the zero expected below has to come from the call.
    int32_t num = -1;
    EXPECT_EQ(smss_cluster_list(dev, 0, 4, d, &num), 0);
    EXPECT_EQ(num, 0);
    EXPECT_EQ(smss_destroy(dev), 0);
    EXPECT_EQ(card.writes(), 0u);
    EXPECT_EQ(card.live_allocs(), 0);
  }
}

TEST(WriterFormat, RecordsLieWhereTheReaderLooks) {
  card_geometry g;
  mem_card card(0);
  test_support::format_card(card, g);
  const auto &img = card.image();
  const uint64_t s = g.sector_size, cl = g.cluster_size;
  EXPECT_EQ(tag_at(card, 0), "toob");
  EXPECT_EQ(tag_at(card, 12), "emlc");
  EXPECT_EQ(tag_at(card, s), "rots");
  EXPECT_TRUE(zero_range(card, 40, s)) << "rest of sector 0";
  EXPECT_TRUE(zero_range(card, s + 36, 2 * s)) << "rest of the store meta's sector";
  for (uint32_t cid = 2; cid < g.clusters; ++cid) {
    SCOPED_TRACE(cid);
    // The info entry is found by sector and the cluster by cluster size: with 512-byte sectors and
    // 64 KiB clusters, cluster 2 has its entry at 1024 and its header at 131072.
    const uint64_t info = cid * s, base = cid * cl;
    EXPECT_EQ(tag_at(card, info), "fnic");
    EXPECT_EQ(img[info + 24], 'f');
    EXPECT_EQ(img[info + 26], 255);
    EXPECT_EQ(tag_at(card, base), "sulc");
    EXPECT_EQ(tag_at(card, base + 12), "emlc");
    EXPECT_EQ(img[base + 12 + 13], 'f');
    EXPECT_EQ(img[base + 12 + 14], 255);
    EXPECT_EQ(tag_at(card, base + s), "tats");
    // A free cluster carries no write permit; claiming it is what grants one.
    EXPECT_EQ(img[base + s + 13], 0) << "write permit";
    EXPECT_TRUE(zero_range(card, base + 2 * s, base + cl)) << "data and index areas untouched";
  }
  EXPECT_TRUE(zero_range(card, g.clusters * s, cl)) << "no info entry beyond the last cluster";
  EXPECT_TRUE(zero_range(card, cl, 2 * cl)) << "reserved cluster";
}

TEST(WriterFormat, RefusesGeometryTheStoreCannotHoldAndWritesNothing) {
  struct bad {
    uint32_t sector, cluster;
    uint64_t size;
  };
  // In order: no sector size, one that is no multiple of 512 although it divides its cluster
  // evenly, a cluster that is not whole sectors, one of seven sectors, below the 4096-byte
  // minimum, no cluster size, and room for just the two clusters that hold no recordings.
  const bad cases[] = {
      {0, 64 * 1024, 1 << 20},        {500, 64 * 1000, 1 << 20},    {512, 64 * 1024 + 100, 1 << 20},
      {512, 3584, 1 << 20},           {512, 0, 1 << 20},            {512, 64 * 1024, 2 * 64 * 1024 + 5},
      {512, 4096, 9 * 4096},  // nine clusters, but the boot cluster has room for eight entries
  };
  for (const bad &b : cases) {
    SCOPED_TRACE(testing::Message() << b.sector << "/" << b.cluster << "/" << b.size);
    mem_card card(64 * 1024);
    smss_ctrl c = card.ctrl();
    EXPECT_EQ(smss_format(&c, b.size, b.sector, b.cluster), smss_err_invalid_format_param);
    EXPECT_EQ(card.writes(), 0u);
  }
  EXPECT_EQ(smss_format(nullptr, 1 << 20, 512, 4096), smss_err_invalid_pointer);
}

TEST(WriterFormat, InterruptedFormatLeavesNoStore) {
  card_geometry g;
  mem_card probe(0);
  test_support::format_card(probe, g);
  // A complete format shows how many writes there are to interrupt.
  const uint64_t writes = probe.writes();
  for (uint64_t n = 0; n < writes; ++n) {
    SCOPED_TRACE(n);
    mem_card card(g.bytes());
    // Writes before call n stay on the card. The last round is the strictest: everything but the
    // final write is there, and it still must not pass as a store.
    card.fail_call(n, mem_card::fault::fail);
    smss_ctrl c = card.ctrl();
    EXPECT_EQ(smss_format(&c, g.bytes(), g.sector_size, g.cluster_size), -1);
    // The device works again from here, so the state found on opening reflects what is on the card
    // and not a failing read.
    card.clear_faults();
    smss_dev *dev = smss_create(&c);
    ASSERT_NE(dev, nullptr);
    // A properly formatted card reports state 0.
    EXPECT_EQ(dev->stor_info.state, 1);
    smss_destroy(dev);
  }
}

}  // namespace
