#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/card_scenarios.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::card_geometry;
using test_support::mem_card;

struct setup {
  const char *name;
  uint32_t seg_cache, index_cache, cluster_cache;
};
const setup k_setups[] = {{"direct", 0, 0, 0}, {"cached", 4, 3, 2}};

void expect_codes_in(const std::vector<int32_t> &codes, const std::set<int32_t> &allowed) {
  for (int32_t c : codes) EXPECT_TRUE(allowed.count(c) != 0) << "code " << c;
}

// Every repair scenario, with one device call failing or coming back short,
// each call in turn: the reader reports the failure by its code, frees all
// it allocated, and a later load on a sound device completes the repair.
// A device that went away (gone) leaves the card to be repaired as if
// nothing had happened; a read that failed on the medium counts as zeros,
// which may decide a repair otherwise, but never one that loses a segment.
TEST(CardFaults, RepairsSurviveAFailureAtEveryDeviceCall) {
  const std::set<int32_t> allowed = {0,
                                     smss_err_fail,
                                     smss_err_write_fail,
                                     smss_err_read_fail,
                                     smss_err_found_no_segment,
                                     smss_err_no_seg_seeked,
                                     smss_err_seg_index_broken,
                                     smss_err_seg_meta_broken,
                                     smss_err_unknow_dev_state,
                                     // a boot cluster read that failed: found by scanning, read-only
                                     smss_err_not_allow_write};
  for (const test_support::card_scenario &sc : test_support::repair_scenarios()) {
    for (const setup &st : k_setups) {
      SCOPED_TRACE(sc.name + "/" + st.name);
      mem_card clean(sc.image);
      const smss_ctrl cc = clean.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
      const std::string first = test_support::card_view(cc);
      const uint64_t calls = clean.calls();
      const std::string repaired = test_support::card_view(cc);
      EXPECT_EQ(first, repaired);
      for (mem_card::fault kind : {mem_card::fault::fail, mem_card::fault::short_io, mem_card::fault::gone}) {
        for (uint64_t n = 0; n < calls; ++n) {
          SCOPED_TRACE(testing::Message() << "call " << n << " fault " << static_cast<int>(kind));
          mem_card card(sc.image);
          const smss_ctrl c = card.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
          card.fail_call(n, kind);
          std::vector<int32_t> codes;
          test_support::card_view(c, &codes);
          EXPECT_EQ(card.live_allocs(), 0);
          expect_codes_in(codes, allowed);
          card.clear_faults();
          const std::string after = test_support::card_view(c);
          if (kind == mem_card::fault::gone) {
            ASSERT_EQ(after, repaired);
            continue;
          }
          const std::set<std::string> want = test_support::view_segments(repaired);
          const std::set<std::string> got = test_support::view_segments(after);
          for (const std::string &seg : want) EXPECT_EQ(got.count(seg), 1u) << seg;
          ASSERT_EQ(test_support::card_view(c), after) << "repaired at the first sound load";
        }
      }
    }
  }
}

// Every repair scenario under each setup, faulted at step n for every step
// (allocation, write) that a clean load takes: nothing leaks, the codes of
// the faulted load are among allowed, and a load on the sound card then
// gives the repaired card.
void each_step_faulted(uint64_t (*steps)(const mem_card &), void (*inject)(mem_card &, uint64_t),
                       const std::set<int32_t> &allowed) {
  for (const test_support::card_scenario &sc : test_support::repair_scenarios()) {
    for (const setup &st : k_setups) {
      SCOPED_TRACE(sc.name + "/" + st.name);
      mem_card clean(sc.image);
      const smss_ctrl cc = clean.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
      test_support::card_view(cc);
      const uint64_t count = steps(clean);
      const std::string repaired = test_support::card_view(cc);
      for (uint64_t n = 0; n < count; ++n) {
        SCOPED_TRACE(testing::Message() << "fault at step " << n);
        mem_card card(sc.image);
        const smss_ctrl c = card.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
        inject(card, n);
        std::vector<int32_t> codes;
        test_support::card_view(c, &codes);
        EXPECT_EQ(card.live_allocs(), 0);
        expect_codes_in(codes, allowed);
        card.clear_faults();
        ASSERT_EQ(test_support::card_view(c), repaired);
      }
    }
  }
}

TEST(CardFaults, RepairsSurviveAFailedAllocationAtEveryStep) {
  each_step_faulted([](const mem_card &card) { return card.allocs(); },
                    [](mem_card &card, uint64_t n) { card.fail_alloc(n); },
                    {0, smss_err_malloc_fail, smss_err_found_no_segment, smss_err_no_seg_seeked,
                     smss_err_unknow_dev_state});
}

// Power lost during the repair of each damaged card, after any of its
// writes: the next load completes the repair to the same card.
TEST(CardFaults, RepairsSurviveAPowerCutAfterEveryWrite) {
  each_step_faulted([](const mem_card &card) { return card.writes(); },
                    [](mem_card &card, uint64_t n) { card.power_cut_after(n); },
                    {0, smss_err_found_no_segment, smss_err_no_seg_seeked, smss_err_seg_index_broken,
                     smss_err_seg_meta_broken});
}

// The clusters a device on ctrl lists.
std::set<uint32_t> listed_cids(const smss_ctrl &ctrl) {
  smss_ctrl c = ctrl;
  smss_dev *dev = smss_create(&c);
  std::set<uint32_t> out;
  if (dev == nullptr) return out;
  smss_cluster_desc d[8];
  int32_t num = 0;
  if (smss_cluster_list(dev, 0, 8, d, &num) == 0) {
    for (int32_t i = 0; i < num; ++i) out.insert(d[i].phy_id);
  }
  smss_destroy(dev);
  return out;
}

// One worn sector anywhere past the store's own records (boot head and
// store meta): nothing leaks, every camera's cluster but the one holding
// the sector is listed, and the card reads as repaired once the sector
// reads again.
TEST(CardFaults, AnyUnreadableSectorCostsAtMostItsOwnCluster) {
  const std::vector<uint8_t> image = test_support::cameras_card();
  const card_geometry geo;
  for (const setup &st : k_setups) {
    SCOPED_TRACE(st.name);
    mem_card clean(image);
    const smss_ctrl cc = clean.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
    test_support::card_view(cc);
    const std::string repaired = test_support::card_view(cc);
    for (uint64_t sector = 2; sector < image.size() / geo.sector_size; ++sector) {
      SCOPED_TRACE(testing::Message() << "sector " << sector << " unreadable");
      mem_card card(image);
      const smss_ctrl c = card.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
      card.unreadable(sector * geo.sector_size, geo.sector_size);
      std::set<uint32_t> want = {2, 3, 4};
      want.erase(static_cast<uint32_t>(sector * geo.sector_size / geo.cluster_size));
      const std::set<uint32_t> got = listed_cids(c);
      for (uint32_t cid : want) EXPECT_EQ(got.count(cid), 1u) << "cluster " << cid;
      test_support::card_view(c);
      EXPECT_EQ(card.live_allocs(), 0);
      card.clear_faults();
      ASSERT_EQ(test_support::card_view(c), repaired);
    }
  }
}

const std::vector<uint32_t> k_lens = {700, 1, 1500, 512, 2600, 90};

// A formatted card of the default geometry, its counts reset, and a control
// record for it.
struct formatted {
  mem_card card{0};
  smss_ctrl ctrl;
  explicit formatted(const setup &st) {
    test_support::format_card(card, card_geometry{});
    ctrl = card.ctrl(st.seg_cache, st.index_cache, st.cluster_cache);
    card.reset_counts();
  }
};

// Records k_lens into cluster 2 (a sync after the third segment), seals it
// when asked; returns the first failure.
int32_t recording(const smss_ctrl &ctrl, bool seal) {
  smss_ctrl c = ctrl;
  smss_dev *dev = smss_create(&c);
  if (dev == nullptr) return smss_err_malloc_fail;
  int32_t ret = dev->err_code;
  smss_owner_info o = test_support::owner_of(2);
  if (ret == 0) ret = smss_cluster_claim(dev, 2, &o);
  smss_hdl *w = ret == 0 ? smss_cluster_open(dev, 2, 'w') : nullptr;
  if (ret == 0 && w == nullptr) ret = dev->err_code;
  for (uint32_t k = 0; w != nullptr && ret == 0 && k < k_lens.size(); ++k) {
    ret = test_support::append(dev, w, 2, k, k_lens[k]);
    if (ret == 0 && k == 2) ret = smss_cluster_sync(dev, w);
  }
  if (w != nullptr && ret == 0 && seal) ret = smss_cluster_seal(dev, w);
  int32_t cret = w != nullptr ? smss_cluster_close(dev, w) : 0;
  int32_t dret = smss_destroy(dev);
  return ret != 0 ? ret : cret != 0 ? cret : dret;
}

// The segments a reader finds in cluster 2, each checked against what was
// recorded; -1 when the cluster is not listed.
int32_t recorded_segments(mem_card &card, const smss_ctrl &ctrl) {
  smss_ctrl c = ctrl;
  smss_dev *dev = smss_create(&c);
  smss_cluster_desc d[8];
  int32_t num = 0;
  EXPECT_EQ(smss_cluster_list(dev, 0, 8, d, &num), 0);
  int32_t found = -1;
  if (num == 1) {
    EXPECT_EQ(d[0].phy_id, 2u);
    smss_hdl *r = smss_cluster_open(dev, 2, 'r');
    std::vector<smss_seg_info> segs(8);
    int32_t n = 0;
    int32_t ret = smss_segment_list(dev, r, 0, nullptr, 8, segs.data(), &n);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(static_cast<uint32_t>(n), d[0].seg_cnt);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_EQ(segs[k].sid, static_cast<uint32_t>(k));
      int32_t read_ret = -1;
      EXPECT_EQ(test_support::read_segment(dev, r, k, &read_ret), test_support::seg_data(2, k, k_lens[k]))
          << "segment " << k;
      EXPECT_EQ(read_ret, 0);
    }
    smss_cluster_close(dev, r);
    found = n;
  } else {
    EXPECT_EQ(num, 0);
  }
  smss_destroy(dev);
  EXPECT_EQ(card.live_allocs(), 0);
  return found;
}

// A recorder that loses power after any write leaves a card on which the
// reader finds a prefix of the recording, never less after more writes,
// and whose repair is complete after one load.
TEST(CardFaults, PowerCutAfterEveryWriteOfARecording) {
  for (bool seal : {false, true}) {
    for (const setup &st : k_setups) {
      SCOPED_TRACE(testing::Message() << st.name << (seal ? " sealed" : " open"));
      formatted probe(st);
      ASSERT_EQ(recording(probe.ctrl, seal), 0);
      const uint64_t writes = probe.card.writes();
      ASSERT_EQ(recorded_segments(probe.card, probe.ctrl), static_cast<int32_t>(k_lens.size()));
      int32_t before = -1;
      for (uint64_t n = 0; n <= writes; ++n) {
        SCOPED_TRACE(testing::Message() << "power lost after write " << n);
        formatted f(st);
        f.card.power_cut_after(n);
        EXPECT_EQ(recording(f.ctrl, seal), 0);
        f.card.clear_faults();
        const int32_t found = recorded_segments(f.card, f.ctrl);
        EXPECT_GE(found, before);
        before = found;
        f.card.reset_counts();
        EXPECT_EQ(recorded_segments(f.card, f.ctrl), found);
        EXPECT_EQ(f.card.writes(), 0u) << "repaired at the first load";
      }
      EXPECT_EQ(before, static_cast<int32_t>(k_lens.size()));
    }
  }
}

// A device call of a recording fails: nothing leaks, and the card still
// reads as a prefix of the recording.
TEST(CardFaults, RecordingSurvivesAFailureAtEveryDeviceCall) {
  for (const setup &st : k_setups) {
    formatted probe(st);
    ASSERT_EQ(recording(probe.ctrl, true), 0);
    const uint64_t calls = probe.card.calls();
    for (mem_card::fault kind : {mem_card::fault::fail, mem_card::fault::short_io}) {
      for (uint64_t n = 0; n < calls; ++n) {
        SCOPED_TRACE(testing::Message() << st.name << " call " << n << (kind == mem_card::fault::fail ? " fails" : " short"));
        formatted f(st);
        f.card.fail_call(n, kind);
        // Failures of the survey and of an info entry write are only logged;
        // a failed store check shows as no valid store.
        const int32_t ret = recording(f.ctrl, true);
        EXPECT_TRUE(ret == 0 || ret == smss_err_fail || ret == smss_err_write_fail || ret == smss_err_read_fail ||
                    ret == smss_err_unknow_dev_state)
            << ret;
        EXPECT_EQ(f.card.live_allocs(), 0);
        f.card.clear_faults();
        recorded_segments(f.card, f.ctrl);
      }
    }
  }
}

// After a batch of index entries could not be written, recording goes on
// and the held batch reaches the card later.
TEST(CardFaults, RecordingContinuesAfterAFailedBatch) {
  formatted f(setup{"batch of two", 2, 0, 0});
  smss_ctrl cc = f.ctrl;
  smss_dev *dev = smss_create(&cc);
  smss_owner_info o = test_support::owner_of(2);
  ASSERT_EQ(smss_cluster_claim(dev, 2, &o), 0);
  smss_hdl *w = smss_cluster_open(dev, 2, 'w');
  ASSERT_EQ(test_support::append(dev, w, 2, 0, k_lens[0]), 0);
  // The second append writes data, meta, then the batch of two entries.
  // The segment counts; its entry goes out with the next batch.
  f.card.fail_call(f.card.calls() + 2, mem_card::fault::fail);
  EXPECT_EQ(test_support::append(dev, w, 2, 1, k_lens[1]), smss_err_write_fail);
  f.card.clear_faults();
  for (uint32_t k = 2; k < k_lens.size(); ++k) ASSERT_EQ(test_support::append(dev, w, 2, k, k_lens[k]), 0);
  ASSERT_EQ(smss_cluster_seal(dev, w), 0);
  ASSERT_EQ(smss_cluster_close(dev, w), 0);
  ASSERT_EQ(smss_destroy(dev), 0);
  EXPECT_EQ(recorded_segments(f.card, f.ctrl), static_cast<int32_t>(k_lens.size()));
}

}  // namespace
