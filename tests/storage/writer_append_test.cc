/*
 * Records segments through the writer on an in-memory card, then checks them both through the
 * reader's calls and as raw bytes in the image. A typical test formats a card, claims a cluster,
 * opens it for writing, appends and closes, either step by step or through record_card. Sealing is
 * what ends a cluster for good: one that is merely closed keeps its write permit. Positions in the
 * image are absolute, so cluster n starts at n times the cluster size, while positions inside
 * records count from the start of their cluster.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "storage/smss_internal.h"
#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::card_geometry;
using test_support::mem_card;

uint32_t be32(const mem_card &card, uint64_t pos) { return smss__get32(card.image().data() + pos); }

// Declare it after the mem_card it uses: locals go in reverse order, so the device is destroyed
// while the card is still registered and its callbacks can find it.
struct dev_guard {
  smss_dev *dev;
  explicit dev_guard(smss_ctrl c) : dev(smss_create(&c)) {}
  ~dev_guard() { smss_destroy(dev); }
};

std::vector<uint8_t> read_all(smss_dev *dev, smss_hdl *r, uint32_t sid, smss_seg_info *got) {
  std::vector<uint8_t> out;
  if (smss_segment_direct_seek(dev, r, sid, got) != 0) return out;
  // 1000 is no multiple of 512, so consecutive reads start and end inside sectors. An error part
  // way ends the loop with a short result, which the caller's comparison then reports.
  std::vector<uint8_t> buf(1000);
  uint32_t n = 0;
  while (smss_segment_read(dev, r, static_cast<uint32_t>(buf.size()), buf.data(), &n) == 0 && n != 0)
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

// What a reader lists after a recording, for every batching and cache set-up.
TEST(WriterAppend, RecordedSegmentsReadBackWithTheirDescriptors) {
  struct setup {
    uint32_t seg_cache, index_cache, cluster_cache;
  };
  // Lengths around the 512-byte rounding: they sum to 4726, but take 512 + 512 + 1024 + 3072 +
  // 1024 = 6144 bytes on the card.
  const std::vector<uint32_t> lens = {1, 512, 513, 3000, 700};
  for (const setup &s : {setup{0, 0, 0}, setup{16, 2048, 8}, setup{3, 4, 1}, setup{2, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << s.seg_cache << "/" << s.index_cache << "/" << s.cluster_cache);
    card_geometry g;
    mem_card card(0);
    test_support::format_card(card, g);
    const smss_ctrl ctrl = card.ctrl(s.seg_cache, s.index_cache, s.cluster_cache);
    ASSERT_EQ(test_support::record_card(ctrl, 3, lens, true), 0);
    ASSERT_EQ(test_support::record_card(ctrl, 2, {100, 200}, false), 0);
    ASSERT_EQ(card.live_allocs(), 0);

    // Counts start afresh here, so the check for zero writes below covers opening the device and
    // not the recording.
    card.reset_counts();
    dev_guard d(ctrl);
    smss_dev *dev = d.dev;
    EXPECT_EQ(card.writes(), 0u) << "a card the writer closed needs no repair";
    // Clusters 0 and 1 never hold recordings, and 2 and 3 were just recorded, which makes four
    // that are not free.
    EXPECT_EQ(dev->stor_info.free_cluster_num, g.clusters - 4);
    EXPECT_EQ(dev->stor_info.total_data_size, 4726u + 300u);
    smss_cluster_desc cl[8];
    int32_t num = 0;
    ASSERT_EQ(smss_cluster_list(dev, 0, 8, cl, &num), 0);
    ASSERT_EQ(num, 2);
    EXPECT_EQ(cl[0].phy_id, 2u);
    EXPECT_EQ(cl[0].write_permit, 1);
    EXPECT_EQ(cl[0].seg_cnt, 2u);
    const smss_cluster_desc &c = cl[1];
    EXPECT_EQ(c.phy_id, 3u);
    EXPECT_EQ(c.state, 'b');
    EXPECT_EQ(memcmp(c.owner_info.id, test_support::owner_of(3).id, 12), 0);
    EXPECT_EQ(c.write_permit, 0);
    EXPECT_EQ(c.seg_cnt, 5u);
    EXPECT_EQ(c.data_size, 4726u) << "the writer counts data bytes unrounded";
    EXPECT_EQ(c.flags, 0x0F);
    EXPECT_EQ(c.first_seg_time, 1000000u);
    // This is the end of the last segment, not its start: segment 4 starts at 1000000 + 4 * 10000
    // and lasts 5000.
    EXPECT_EQ(c.last_seg_time, 1045000u);
    uint32_t used = 0;
    // Each segment costs a meta sector, its data rounded up to 512 bytes and a 44-byte index
    // entry. With 512-byte sectors that is 6144 + 5 * 556 = 8924 bytes for the five.
    for (uint32_t len : lens) used += g.sector_size + static_cast<uint32_t>(smss__roundup512(len)) + 44;
    EXPECT_EQ(c.free_sz, g.cluster_size - 2 * g.sector_size - used);

    smss_hdl *r = smss_cluster_open(dev, 3, 'r');
    ASSERT_NE(r, nullptr);
    smss_seg_info segs[8];
    ASSERT_EQ(smss_segment_list(dev, r, 0, nullptr, 8, segs, &num), 0);
    ASSERT_EQ(num, 5);
    // Segments follow the cluster's two header sectors without gaps. With 512-byte sectors they
    // start at 1024, 2048, 3072, 4608 and 8192, counted from the cluster's start.
    uint32_t pos = 2 * g.sector_size;
    for (uint32_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      const smss_seg_info want = test_support::seg_desc(k, 1000000 + 10000ull * k, 5000);
      EXPECT_EQ(segs[k].sid, k);
      EXPECT_EQ(segs[k].pos, pos);
      EXPECT_EQ(segs[k].data_len, lens[k]);
      EXPECT_EQ(segs[k].flags, want.flags);
      EXPECT_EQ(segs[k].data_type, want.data_type);
      EXPECT_EQ(segs[k].trigger, want.trigger);
      EXPECT_EQ(segs[k].start_time, want.start_time);
      EXPECT_EQ(segs[k].end_time, want.end_time);
      EXPECT_EQ(memcmp(segs[k].refer, want.refer, 16), 0);
      smss_seg_info got{};
      EXPECT_EQ(read_all(dev, r, k, &got), test_support::seg_data(3, k, lens[k]));
      EXPECT_EQ(got.sid, k);
      pos += g.sector_size + static_cast<uint32_t>(smss__roundup512(lens[k]));
    }
    EXPECT_EQ(smss_cluster_close(dev, r), 0);
  }
}

// A reader on a cluster being recorded sees the segments whose index
// entries are still held back, from the batch itself.
TEST(WriterAppend, ReaderSeesSegmentsStillInTheBatch) {
  card_geometry g;
  mem_card card(0);
  test_support::format_card(card, g);
  // A segment cache of 4 against six appends: the first four entries can go out as one batch, and
  // the rest must wait for the close.
  dev_guard d(card.ctrl(4, 2, 0));
  smss_owner_info o = test_support::owner_of(2);
  ASSERT_EQ(smss_cluster_claim(d.dev, 2, &o), 0);
  smss_hdl *w = smss_cluster_open(d.dev, 2, 'w');
  ASSERT_NE(w, nullptr);
  const std::vector<uint32_t> lens = {100, 2000, 300, 400, 5000, 600};
  for (uint32_t k = 0; k < lens.size(); ++k) ASSERT_EQ(test_support::append(d.dev, w, 2, k, lens[k]), 0);
  // Entry k starts 44 * (k + 1) bytes before the end of cluster 2, so entry 4 lies 220 bytes
  // before it. The word at offset 8 is the data length, 5000 here, so zero means not written.
  const uint64_t e4 = 3ull * g.cluster_size - 44 * 5;
  EXPECT_EQ(smss__get32(card.image().data() + e4 + 8), 0u) << "entry 4 not on the card yet";
  smss_hdl *r = smss_cluster_open(d.dev, 2, 'r');
  ASSERT_NE(r, nullptr);
  smss_seg_info segs[8];
  int32_t num = 0;
  ASSERT_EQ(smss_segment_list(d.dev, r, 0, nullptr, 8, segs, &num), 0);
  ASSERT_EQ(num, 6);
  for (uint32_t k = 0; k < lens.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(segs[k].sid, k);
    smss_seg_info got{};
    EXPECT_EQ(read_all(d.dev, r, k, &got), test_support::seg_data(2, k, lens[k]));
  }
  EXPECT_EQ(smss_cluster_close(d.dev, r), 0);
  EXPECT_EQ(smss_cluster_close(d.dev, w), 0);
  EXPECT_NE(smss__get32(card.image().data() + e4 + 8), 0u) << "written at close";
}

TEST(WriterAppend, RecordsAreLaidOutByteForByte) {
  card_geometry g;
  mem_card card(0);
  test_support::format_card(card, g);
  ASSERT_EQ(test_support::record_card(card.ctrl(), 2, {1000, 24}, true), 0);
  const uint64_t s = g.sector_size, base = 2ull * g.cluster_size, end = 3ull * g.cluster_size;
  const auto &img = card.image();
  // segment 0: meta, data one sector later; segment 1 right after the rounded data
  EXPECT_EQ(memcmp(&img[base + 2 * s], "mges", 4), 0);
  // Distance to the next segment's meta: one meta sector plus 1000 bytes rounded up to 1024.
  EXPECT_EQ(be32(card, base + 2 * s + 4), s + 1024);
  EXPECT_EQ(be32(card, base + 2 * s + 20), 1000u);
  // The same number must appear in the cluster's header, the segment meta, the index entry and the
  // stat record, which ties them to one use of the cluster.
  const uint8_t seq = img[base + 12 + 14];
  EXPECT_EQ(img[base + 2 * s + 24], seq);
  EXPECT_EQ(std::vector<uint8_t>(&img[base + 3 * s], &img[base + 3 * s + 1000]), test_support::seg_data(2, 0, 1000));
  const uint64_t meta1 = base + 3 * s + 1024;
  EXPECT_EQ(memcmp(&img[meta1], "mges", 4), 0);
  EXPECT_EQ(be32(card, meta1 + 4), s + 512);
  EXPECT_EQ(be32(card, meta1 + 32), 5000u) << "duration";
  // index entries grow down from the cluster's end
  EXPECT_EQ(be32(card, end - 44 + 4), 2 * s);
  EXPECT_EQ(be32(card, end - 44 + 8), 1000u);
  EXPECT_EQ(img[end - 44 + 15], seq);
  EXPECT_EQ(be32(card, end - 88 + 4), 3 * s + 1024);
  EXPECT_EQ(be32(card, end - 88 + 8), 24u);
  // sealed: stat and info entry final
  EXPECT_EQ(img[base + s + 13], 0);
  EXPECT_EQ(img[base + s + 14], seq);
  EXPECT_EQ(be32(card, base + s + 32), 2u);
  // The plain sum 1000 + 24; counting rounded sizes would give 1024 + 512 = 1536.
  EXPECT_EQ(be32(card, base + s + 36), 1024u);
  // The info entry for cluster 2 is sector 2 of the first cluster. The state is held there and in
  // the cluster's own header, checked last, and the two must agree.
  EXPECT_EQ(img[2 * s + 24], 'b');
  EXPECT_EQ(img[2 * s + 28], 0);
  EXPECT_EQ(be32(card, 2 * s + 48), 2u);
  EXPECT_EQ(img[base + 12 + 13], 'b');
}

TEST(WriterAppend, ClusterFillsUpToItsIndex) {
  card_geometry g;
  mem_card card(0);
  test_support::format_card(card, g);
  dev_guard d(card.ctrl());
  smss_owner_info o = test_support::owner_of(7);
  ASSERT_EQ(smss_cluster_claim(d.dev, 2, &o), 0);
  smss_hdl *w = smss_cluster_open(d.dev, 2, 'w');
  ASSERT_NE(w, nullptr);
  // Each segment takes a meta sector, 512 bytes of data and a 44-byte entry.
  const uint32_t fit = (g.cluster_size - 2 * g.sector_size) / (g.sector_size + 512 + 44);
  uint8_t byte = 0x5A;
  uint32_t n = 0;
  int32_t ret = 0;
  // Tries one append more than fits. A writer that took it would leave ret at 0 and n at fit + 1,
  // and both checks below would fail.
  for (; n <= fit; ++n) {
    smss_seg_info s = test_support::seg_desc(n, 1000 * n, 10);
    if ((ret = smss_segment_append(d.dev, w, &s, &byte, 1)) != 0) break;
  }
  EXPECT_EQ(ret, smss_err_cluster_full);
  EXPECT_EQ(n, fit);
  ASSERT_EQ(smss_cluster_close(d.dev, w), 0);
  // Left open: the reader rebuilds the statistics and must agree.
  const std::string view = test_support::card_view(card.ctrl());
  // The trailing space keeps a longer number that starts with the same digits from matching.
  EXPECT_NE(view.find("segs " + std::to_string(fit) + " "), std::string::npos) << view;
  EXPECT_NE(view.find("list 0 num " + std::to_string(fit)), std::string::npos) << view;
}

TEST(WriterAppend, RefusesWhatTheClusterCannotTake) {
  card_geometry g;
  mem_card card(0);
  test_support::format_card(card, g);
  dev_guard d(card.ctrl());
  smss_dev *dev = d.dev;
  smss_owner_info o = test_support::owner_of(1);
  uint8_t data[16] = {};
  smss_seg_info s = test_support::seg_desc(0, 5000, 100);

  // Both ends of the valid range: cluster 1 is reserved, and g.clusters is one past the last id.
  EXPECT_EQ(smss_cluster_claim(dev, 1, &o), smss_err_invalid_cluster_id);
  EXPECT_EQ(smss_cluster_claim(dev, g.clusters, &o), smss_err_invalid_cluster_id);
  EXPECT_EQ(smss_cluster_open(dev, 2, 'w'), nullptr) << "a free cluster is claimed first";
  uint32_t cid = 0;
  ASSERT_EQ(smss_cluster_alloc(dev, &o, &cid), 0);
  EXPECT_EQ(cid, 2u);
  EXPECT_EQ(smss_cluster_claim(dev, 2, &o), smss_err_cluster_busy) << "in use";

  smss_hdl *w = smss_cluster_open(dev, 2, 'w');
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(smss_cluster_open(dev, 2, 'w'), nullptr);
  // Opening returns only a null handle, so the reason has to be read from the device.
  EXPECT_EQ(dev->err_code, smss_err_too_many_writers);
  smss_hdl *r1 = smss_cluster_open(dev, 2, 'r');
  smss_hdl *r2 = smss_cluster_open(dev, 2, 'r');
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(smss_segment_append(dev, r1, &s, data, 16), smss_err_not_allow_write);
  EXPECT_EQ(smss_segment_append(dev, w, &s, data, 0), smss_err_invalid_seg_info);
  smss_seg_info back = s;
  back.end_time = s.start_time - 1;
  EXPECT_EQ(smss_segment_append(dev, w, &back, data, 16), smss_err_invalid_seg_info);
  EXPECT_EQ(smss_segment_append(dev, w, nullptr, data, 16), smss_err_invalid_pointer);
  EXPECT_EQ(smss_segment_append(dev, w, &s, data, 16), 0) << "the first writer still records";
  EXPECT_EQ(smss_cluster_seal(dev, w), 0);
  // The handle is still open, but sealing has taken away its right to append.
  EXPECT_EQ(smss_segment_append(dev, w, &s, data, 16), smss_err_not_allow_write);
  EXPECT_EQ(smss_cluster_close(dev, r1), 0);
  EXPECT_EQ(smss_cluster_close(dev, r2), 0);
  EXPECT_EQ(smss_cluster_close(dev, w), 0);

  // Cluster 2 is already taken, so this uses up 3 to the last one, and cid must end on the highest
  // id.
  for (uint32_t k = 3; k < g.clusters; ++k) ASSERT_EQ(smss_cluster_alloc(dev, &o, &cid), 0);
  EXPECT_EQ(cid, g.clusters - 1);
  EXPECT_EQ(smss_cluster_alloc(dev, &o, &cid), smss_err_stor_full);
  EXPECT_EQ(dev->stor_info.free_cluster_num, 0u);
}

// A cluster freed and claimed again must not take what its earlier contents
// left in the first region and index slot for its own first segment.
TEST(WriterAppend, ClaimDoesNotAdoptLeftoversOfEarlierContents) {
  card_geometry g;
  mem_card card(0);
  test_support::format_card(card, g);
  ASSERT_EQ(test_support::record_card(card.ctrl(), 2, {700, 800}, false), 0);
  // Taken before formatting, which rewrites the header this byte lives in.
  const uint8_t old_seq = card.image()[2ull * g.cluster_size + 12 + 14];
  smss_ctrl c = card.ctrl();
  ASSERT_EQ(smss_format(&c, g.bytes(), g.sector_size, g.cluster_size), 0);  // frees every cluster
  {
    dev_guard d(card.ctrl());
    smss_owner_info o = test_support::owner_of(9);
    ASSERT_EQ(smss_cluster_claim(d.dev, 2, &o), 0);
  }
  EXPECT_NE(card.image()[2ull * g.cluster_size + 12 + 14], old_seq);
  const std::string view = test_support::card_view(card.ctrl());
  // 64512 is a 64 KiB cluster less two 512-byte sectors: with no segments and no data, nothing of
  // the old 700 and 800 bytes was taken over.
  EXPECT_NE(view.find("cluster 2 state b owner0 9 wp 1 flags 0 free 64512 first 0 last 0 segs 0 data 0"),
            std::string::npos)
      << view;
}

}  // namespace
