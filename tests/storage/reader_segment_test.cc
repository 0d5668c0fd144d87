// Segments of open clusters, and the repairs a load makes: listing through
// the index window, walking the metas past broken entries, seeking and
// reading, the statistics rebuild, the recovery of a broken meta, and the
// completion of a writer's segment.
#include <gtest/gtest.h>

#include <memory>

#include "storage/smss.h"
#include "storage/smss_internal.h"
#include "tests/storage/reader_card_image.h"

namespace {

using reader_test::card_image;
using reader_test::make_ctrl;
using reader_test::owner;

const uint32_t kSs = 512;
const uint8_t kNo = 4;  // sequence byte of the current contents

struct dev_deleter {
  void operator()(smss_dev *d) const { EXPECT_EQ(smss_destroy(d), smss_err_ok); }
};
using dev_ptr = std::unique_ptr<smss_dev, dev_deleter>;

dev_ptr open_card(smss_ctrl ctrl = make_ctrl()) {
  dev_ptr dev(smss_create(&ctrl));
  EXPECT_NE(dev, nullptr);
  if (dev) {
    EXPECT_EQ(dev->stor_info.state, 0);
  }
  return dev;
}

// A cluster still open for recording: meta and a stat that counts seg_cnt.
void open_cluster(card_image &card, uint32_t cid, uint32_t seg_cnt, uint32_t data_end) {
  card.meta(cid, 'b', kNo, owner(0x42));
  smss__cluster_stat st = card.stat_of(kNo, 1);
  st.seg_cnt = seg_cnt;
  st.data_size = data_end - (seg_cnt + 2) * kSs;
  st.free_sz = card.cs() - 2 * kSs - seg_cnt * (kSs + 44) - st.data_size;
  card.stat(cid, st);
}

// A closed cluster whose info entry says seg_cnt segments.
void closed_info(card_image &card, uint32_t cid, uint32_t seg_cnt) {
  smss__cluster_info in{};
  memcpy(in.h.tag, "fnic", 4);
  in.h.length = kSs;
  in.owner_info = owner(0x42);
  in.state = 'b';
  in.segment_NO = kNo;
  in.write_permit = 0;
  in.seg_cnt = seg_cnt;
  card.info(cid, in);
}

std::vector<uint32_t> sids(const smss_seg_info *s, int32_t n) {
  std::vector<uint32_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(s[i].sid);
  return v;
}

TEST(ReaderSegment, ListingTwoThousandEntriesIsOneDeviceRead) {
  const uint32_t count = 2048;
  card_image card(kSs, 4 * 1024 * 1024, 3);
  std::vector<smss_seg_info> want;
  for (uint32_t k = 0; k < count; ++k) want.push_back(card.segment(2, kNo, 100 + k, 1000ull * k, 900));
  closed_info(card, 2, count);
  dev_ptr dev = open_card();
  smss_hdl *r = smss_cluster_open(dev.get(), 2, 'r');
  ASSERT_NE(r, nullptr);
  std::vector<smss_seg_info> got(count);
  int32_t n = 0;
  const int reads = card.dev().reads;
  ASSERT_EQ(smss_segment_list(dev.get(), r, 0, nullptr, count, got.data(), &n), smss_err_ok);
  EXPECT_EQ(card.dev().reads - reads, 1);
  ASSERT_EQ(n, static_cast<int32_t>(count));
  for (uint32_t k = 0; k < count; k += 511) {
    EXPECT_EQ(got[k].sid, k);
    EXPECT_EQ(got[k].pos, want[k].pos);
    EXPECT_EQ(got[k].data_len, want[k].data_len);
    EXPECT_EQ(got[k].end_time, want[k].end_time);
    EXPECT_EQ(memcmp(got[k].refer, want[k].refer, 16), 0);
  }
  // From start_id = seg_cnt: nothing, and no error.
  EXPECT_EQ(smss_segment_list(dev.get(), r, count, nullptr, count, got.data(), &n), smss_err_ok);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(smss_cluster_close(dev.get(), r), smss_err_ok);
}

TEST(ReaderSegment, BrokenEntriesAreWalkedOrSkipped) {
  card_image card(kSs, 256 * 1024, 3);
  for (uint32_t k = 0; k < 8; ++k) card.segment(2, kNo, 700, 10000ull * k, 5000);
  closed_info(card, 2, 8);
  const struct {
    std::vector<uint32_t> broken_entries;
    std::vector<uint32_t> broken_metas;
    std::vector<uint32_t> listed;
  } cases[] = {
      {{}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{3}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},        // walked from segment 2's meta
      {{0}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},        // meta at 2 x sector_size
      {{5, 4}, {}, {0, 1, 2, 3, 4, 5, 6, 7}},     // walked on from 3, then from 4
      {{5}, {4}, {0, 1, 2, 3, 4, 6, 7}},          // 4's meta broken: 5 unreachable
      {{3}, {3}, {0, 1, 2, 4, 5, 6, 7}},          // walk lands on a broken meta
  };
  for (const auto &c : cases) {
    card_image copy(kSs, 256 * 1024, 3);
    copy.dev().bytes = card.dev().bytes;
    for (uint32_t k : c.broken_entries) copy.corrupt(copy.index_pos(2, k) + 10);
    for (uint32_t k : c.broken_metas) copy.corrupt(copy.cluster(2) + 2 * kSs + k * (kSs + 1024) + 20);
    dev_ptr dev = open_card(make_ctrl(3));
    smss_hdl *r = smss_cluster_open(dev.get(), 2, 'r');
    ASSERT_NE(r, nullptr);
    smss_seg_info got[8];
    int32_t n = 0;
    ASSERT_EQ(smss_segment_list(dev.get(), r, 0, nullptr, 8, got, &n), smss_err_ok);
    EXPECT_EQ(sids(got, n), c.listed);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(got[i].pos, 2 * kSs + got[i].sid * (kSs + 1024)) << got[i].sid;
    EXPECT_EQ(smss_cluster_close(dev.get(), r), smss_err_ok);
  }
}

TEST(ReaderSegment, SeekAndReadStreamOneSegment) {
  card_image card(kSs, 256 * 1024, 3);
  card.segment(2, kNo, 100, 0, 10);
  card.segment(2, kNo, 5000, 100, 10);
  card.segment(2, kNo, 300, 200, 10);
  closed_info(card, 2, 3);
  // Entry 0 and the first region broken: segment 0 cannot be found.
  card.corrupt(card.index_pos(2, 0) + 9);
  card.corrupt(card.cluster(2) + 2 * kSs + 5);
  dev_ptr dev = open_card();
  smss_hdl *r = smss_cluster_open(dev.get(), 2, 'r');
  ASSERT_NE(r, nullptr);
  smss_seg_info s{};
  EXPECT_EQ(smss_segment_direct_seek(dev.get(), r, 3, &s), smss_err_no_seg_seeked);

  // A fresh reader starts at the first readable segment.
  std::vector<uint8_t> buf(3000);
  uint32_t got = 0;
  ASSERT_EQ(smss_segment_read(dev.get(), r, 3000, buf.data(), &got), smss_err_ok);
  EXPECT_EQ(got, 3000u);
  for (uint32_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], static_cast<uint8_t>(i * 7 + 1)) << i;
  ASSERT_EQ(smss_segment_read(dev.get(), r, 3000, buf.data(), &got), smss_err_ok);
  EXPECT_EQ(got, 2000u);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(3000 * 7 + 1));
  ASSERT_EQ(smss_segment_read(dev.get(), r, 3000, buf.data(), &got), smss_err_ok);
  EXPECT_EQ(got, 0u) << "a read never crosses into the next segment";

  // A device failure mid-segment is reported, not taken for its end.
  ASSERT_EQ(smss_segment_direct_seek(dev.get(), r, 1, &s), smss_err_ok);
  card.dev().fail_reads = true;
  EXPECT_EQ(smss_segment_read(dev.get(), r, 3000, buf.data(), &got), smss_err_read_fail);
  EXPECT_EQ(got, 0u);
  card.dev().fail_reads = false;

  // Seeking to the broken segment lands on the next readable one.
  ASSERT_EQ(smss_segment_direct_seek(dev.get(), r, 0, &s), smss_err_ok);
  EXPECT_EQ(s.sid, 1u);
  // Seeking again rewinds.
  ASSERT_EQ(smss_segment_read(dev.get(), r, 10, buf.data(), &got), smss_err_ok);
  ASSERT_EQ(smss_segment_direct_seek(dev.get(), r, 1, &s), smss_err_ok);
  ASSERT_EQ(smss_segment_read(dev.get(), r, 1, buf.data(), &got), smss_err_ok);
  EXPECT_EQ(buf[0], 1);
  ASSERT_EQ(smss_segment_direct_seek(dev.get(), r, 2, &s), smss_err_ok);
  EXPECT_EQ(s.data_len, 300u);
  EXPECT_EQ(s.trigger, 8);
  EXPECT_EQ(smss_cluster_close(dev.get(), r), smss_err_ok);
}

TEST(ReaderSegment, NothingReadableIsReported) {
  card_image card(kSs, 64 * 1024, 3);
  // Says more segments than the cluster could hold, none on the card: the
  // lookups stop at what the cluster can hold.
  closed_info(card, 2, 0xFFFFFFFFu);
  dev_ptr dev = open_card();
  smss_hdl *r = smss_cluster_open(dev.get(), 2, 'r');
  ASSERT_NE(r, nullptr);
  smss_seg_info s[2];
  int32_t n = 0;
  EXPECT_EQ(smss_segment_list(dev.get(), r, 0, nullptr, 2, s, &n), smss_err_found_no_segment);
  EXPECT_EQ(n, 0);
  uint32_t got = 0;
  EXPECT_EQ(smss_segment_read(dev.get(), r, 10, s, &got), smss_err_found_no_segment);
  EXPECT_EQ(smss_cluster_close(dev.get(), r), smss_err_ok);
}

TEST(ReaderSegment, EntryPointingOutsideItsClusterIsNotRead) {
  card_image card(kSs, 64 * 1024, 4);
  smss_seg_info s = card.segment(2, kNo, 100, 0, 10);
  s.pos = 64 * 1024 - 100;  // data would run into cluster 3
  card.index(2, 0, kNo, s);
  card.corrupt(card.cluster(2) + 2 * kSs + 5);
  closed_info(card, 2, 1);
  dev_ptr dev = open_card();
  smss_hdl *r = smss_cluster_open(dev.get(), 2, 'r');
  smss_seg_info got[1];
  int32_t n = 0;
  EXPECT_EQ(smss_segment_list(dev.get(), r, 0, nullptr, 1, got, &n), smss_err_found_no_segment);
  EXPECT_EQ(smss_cluster_close(dev.get(), r), smss_err_ok);
}

// Loads cluster 2 through a listing and returns its descriptor.
smss_cluster_desc load(card_image &card) {
  (void)card;
  dev_ptr dev = open_card();
  smss_cluster_desc d{};
  int32_t n = 0;
  EXPECT_EQ(smss_cluster_list(dev.get(), 2, 1, &d, &n), smss_err_ok);
  return d;
}

TEST(ReaderSegment, RebuildCountsWhatTheIndexAndMetasHold) {
  // The stat says 3; the index holds 5 sound, contiguous entries.
  {
    card_image card(kSs, 128 * 1024, 3);
    smss_seg_info last{};
    for (uint32_t k = 0; k < 5; ++k) last = card.segment(2, kNo, 1000 + k, 100ull * k, 50);
    open_cluster(card, 2, 3, 0);
    smss_cluster_desc d = load(card);
    EXPECT_EQ(d.seg_cnt, 5u);
    const uint32_t end = last.pos + kSs + 1024 + 512 * ((1004 + 511) / 512 - 2);
    EXPECT_EQ(d.data_size, 1000u + 1001 + 1002 + 1003 + 1004) << "bytes, as the recorder counts";
    EXPECT_EQ(d.free_sz, 128 * 1024 - 2 * kSs - 5 * (kSs + 44) - (end - 7 * kSs)) << "whole sectors";
    EXPECT_EQ(d.last_seg_time, 450u);
    smss__cluster_stat st;
    ASSERT_TRUE(smss__cluster_stat_parse(card.at(card.cluster(2) + kSs), &st));
    EXPECT_EQ(st.seg_cnt, 5u) << "stat written back";
    smss__cluster_info in;
    ASSERT_TRUE(smss__cluster_info_parse(card.at(2 * kSs), &in));
    EXPECT_EQ(in.seg_cnt, 5u) << "info entry written back";
    EXPECT_EQ(in.write_permit, 1);
  }
  // The index holds 2 entries while 3 metas are on the card; then a meta of
  // earlier contents.
  {
    card_image card(kSs, 128 * 1024, 3);
    card.segment(2, kNo, 600, 0, 10);
    card.segment(2, kNo, 600, 100, 10);
    smss_seg_info third = card.segment(2, kNo, 600, 200, 10, false, 0x20);
    card.segment(2, kNo - 1, 600, 300, 10, false);
    open_cluster(card, 2, 2, 0);
    smss_cluster_desc d = load(card);
    EXPECT_EQ(d.seg_cnt, 3u);
    EXPECT_EQ(d.flags, 0x20);
    EXPECT_EQ(d.last_seg_time, 210u);
    smss__seg_index e;
    ASSERT_TRUE(smss__seg_index_parse(card.at(card.cluster(3) - 132), &e)) << "entry 2 written at E - 132";
    EXPECT_EQ(e.pos, third.pos);
    EXPECT_EQ(e.segment_NO, kNo);
    EXPECT_FALSE(smss__seg_index_parse(card.at(card.cluster(3) - 176), &e)) << "no entry for the stale meta";
  }
  // A stat claiming more segments than the cluster can hold.
  {
    card_image card(kSs, 128 * 1024, 3);
    card.segment(2, kNo, 600, 0, 10);
    card.segment(2, kNo, 600, 100, 10);
    open_cluster(card, 2, 0xFFFFFFFFu, 0);
    smss_cluster_desc d = load(card);
    EXPECT_EQ(d.seg_cnt, 2u);
  }
  // A sound count writes nothing.
  {
    card_image card(kSs, 128 * 1024, 3);
    smss_seg_info s = card.segment(2, kNo, 600, 0, 10);
    open_cluster(card, 2, 1, s.pos + kSs + 1024);
    card.dev().writes = 0;
    smss_cluster_desc d = load(card);
    EXPECT_EQ(d.seg_cnt, 1u);
    EXPECT_EQ(card.dev().writes, 0);
  }
}

TEST(ReaderSegment, StaleEntryZeroDoesNotHideTheCurrentSegments) {
  // seg_cnt 0; entry 0 is sound but from earlier contents pointing far up.
  card_image card(kSs, 128 * 1024, 3);
  card.segment(2, kNo, 600, 0, 10, false);
  smss_seg_info stale{};
  stale.pos = 60 * 1024;
  stale.data_len = 4096;
  card.index(2, 0, kNo - 1, stale);
  open_cluster(card, 2, 0, 2 * kSs);
  smss_cluster_desc d = load(card);
  EXPECT_EQ(d.seg_cnt, 1u);
  smss__seg_index e;
  ASSERT_TRUE(smss__seg_index_parse(card.at(card.index_pos(2, 0)), &e));
  EXPECT_EQ(e.pos, 2 * kSs) << "entry 0 rewritten for the current segment";
}

TEST(ReaderSegment, BrokenMetaIsRecovered) {
  struct expect {
    uint8_t state;
    uint8_t seg_no;
    uint8_t owner_byte;
  };
  // (stat kind, first meta's sequence byte or none) -> state, written meta.
  const struct {
    const char *name;
    int stat_no;   // -1 broken stat
    int first_no;  // -1 no first meta
    expect want;
  } cases[] = {
      {"stat says empty", 255, -1, {'f', 254, 0xFF}},
      {"stat and first meta agree", kNo, kNo, {'b', kNo, 0x42}},
      {"first meta of other contents", kNo, kNo - 1, {'f', kNo, 0xFF}},
      {"no stat, a first meta", -1, kNo, {'b', kNo, 0x42}},
      {"nothing", -1, -1, {'u', 255, 0xFF}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    card_image card(kSs, 128 * 1024, 3);
    if (c.first_no >= 0) {
      card.segment(2, static_cast<uint8_t>(c.first_no), 600, 0, 10);
    }
    if (c.stat_no >= 0) {
      smss__cluster_stat st = card.stat_of(static_cast<uint8_t>(c.stat_no), 1);
      st.seg_cnt = c.first_no >= 0 ? 1 : 0;
      card.stat(2, st);
    }
    // The meta at cluster offset 12 stays all zeros: broken.
    dev_ptr dev = open_card();
    if (c.want.state == 'u') {
      // Nothing parses: nothing is written over what is left.
      EXPECT_EQ(dev->writes, 0u);
      continue;
    }
    smss__rec_head h;
    ASSERT_TRUE(smss__cluster_head_parse(card.at(card.cluster(2)), &h));
    EXPECT_EQ(memcmp(h.tag, "sulc", 4), 0);
    smss__cluster_meta m;
    ASSERT_TRUE(smss__cluster_meta_parse(card.at(card.cluster(2) + 12), &m));
    EXPECT_EQ(m.state, c.want.state);
    EXPECT_EQ(m.segment_NO, c.want.seg_no);
    EXPECT_EQ(m.owner_info.id[0], c.want.owner_byte);
    smss__cluster_info in;
    ASSERT_TRUE(smss__cluster_info_parse(card.at(2 * kSs), &in));
    EXPECT_EQ(in.state, c.want.state);
  }
}

TEST(ReaderSegment, WriterCompletionLaysOutASegment) {
  for (uint32_t batch : {0u, 2u}) {
    SCOPED_TRACE(batch);
    card_image card(kSs, 128 * 1024, 3);
    open_cluster(card, 2, 0, 2 * kSs);
    dev_ptr dev = open_card(make_ctrl(2048, 0, batch));
    smss_hdl *h = smss_cluster_open(dev.get(), 2, 'w');
    ASSERT_NE(h, nullptr);
    smss__writer *w = reinterpret_cast<smss__writer *>(h);
    EXPECT_EQ(w->curr_seg_w.pos, 2 * kSs) << "first free byte";
    w->curr_seg_w.data_len = 1;
    w->curr_seg_w.start_time = 5000;
    w->curr_seg_w.end_time = 6000;
    w->curr_seg_w.trigger = 8;
    ASSERT_EQ(smss__seg_write_complete(dev.get(), w), smss_err_ok);
    EXPECT_EQ(w->curr_seg_w.pos, 3 * kSs + 512) << "a 1-byte segment takes sector_size + 512";
    EXPECT_EQ(w->pwc->seg_index_cache_w.cnt, batch == 0 ? 0u : 1u);

    // A reader on the same cluster sees the segment, pending or not.
    smss_hdl *r = smss_cluster_open(dev.get(), 2, 'r');
    ASSERT_NE(r, nullptr);
    smss_seg_info s{};
    int32_t n = 0;
    ASSERT_EQ(smss_segment_list(dev.get(), r, 0, nullptr, 1, &s, &n), smss_err_ok);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(s.pos, 2 * kSs);
    EXPECT_EQ(s.end_time, 6000u);
    EXPECT_EQ(smss_cluster_close(dev.get(), r), smss_err_ok);
    EXPECT_EQ(smss_cluster_close(dev.get(), h), smss_err_ok);
    dev.reset();

    smss__seg_index e;
    ASSERT_TRUE(smss__seg_index_parse(card.at(card.index_pos(2, 0)), &e));
    EXPECT_EQ(e.duration, 1000u);
    smss__seg_meta m;
    ASSERT_TRUE(smss__seg_meta_parse(card.at(card.cluster(2) + 2 * kSs), &m));
    EXPECT_EQ(m.h.length, kSs + 512);
    EXPECT_EQ(m.segment_NO, kNo);
    smss__cluster_stat st;
    ASSERT_TRUE(smss__cluster_stat_parse(card.at(card.cluster(2) + kSs), &st));
    EXPECT_EQ(st.seg_cnt, 1u);
    EXPECT_EQ(st.data_size, 1u);
    EXPECT_EQ(st.first_seg_time, 5000u);
    EXPECT_EQ(st.free_sz, 128 * 1024 - 2 * kSs - (kSs + 512 + 44));
  }
}

TEST(ReaderSegment, InfoEntryOfAReservedClusterIsRefused) {
  card_image card(kSs, 64 * 1024, 3);
  smss_ctrl ctrl = make_ctrl();
  dev_ptr dev(smss_create(&ctrl));
  smss__work_cluster pwc{};
  pwc.dsc.phy_id = 1;
  const int writes = card.dev().writes;
  EXPECT_EQ(smss__cluster_index_save(dev.get(), &pwc), smss_err_cluster_is_resved);
  EXPECT_EQ(card.dev().writes, writes);
}

}  // namespace
