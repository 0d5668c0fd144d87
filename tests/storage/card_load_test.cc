#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "storage/smss_internal.h"
#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/card_scenarios.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::broken_meta;
using test_support::card_geometry;
using test_support::k_scenario_lens;
using test_support::mem_card;

const card_geometry k_geo;
const uint64_t k_s = k_geo.sector_size;
const uint64_t k_base2 = 2ull * k_geo.cluster_size;

struct loaded {
  smss_stor_info info{};
  std::vector<smss_cluster_desc> clusters;
  uint64_t writes = 0;
};

// Creates a device on card, lists its clusters and destroys it again.
loaded load(mem_card &card) {
  loaded out;
  card.reset_counts();
  smss_ctrl c = card.ctrl();
  smss_dev *dev = smss_create(&c);
  EXPECT_NE(dev, nullptr);
  if (dev == nullptr) return out;
  EXPECT_EQ(dev->err_code, 0);
  smss_info_get(dev, &out.info);
  out.clusters.resize(8);
  int32_t num = 0;
  EXPECT_EQ(smss_cluster_list(dev, 0, 8, out.clusters.data(), &num), 0);
  out.clusters.resize(num);
  EXPECT_EQ(smss_destroy(dev), 0);
  EXPECT_EQ(card.live_allocs(), 0);
  out.writes = card.writes();
  return out;
}

uint32_t byte_sum(size_t n) {
  uint32_t sum = 0;
  for (size_t k = 0; k < n; ++k) sum += k_scenario_lens[k];
  return sum;
}

uint32_t rounded_sum(size_t n) {
  uint32_t sum = 0;
  for (size_t k = 0; k < n; ++k) sum += static_cast<uint32_t>(smss__roundup512(k_scenario_lens[k]));
  return sum;
}

TEST(CardLoad, ClosedClusterIsReadFromItsInfoEntryAlone) {
  mem_card card(0);
  test_support::format_card(card, k_geo);
  for (uint32_t cid = 2; cid < k_geo.clusters; ++cid)
    ASSERT_EQ(test_support::record_card(card.ctrl(), cid, {1000, 2000}, true), 0);
  smss_ctrl c = card.ctrl();
  smss_dev *dev = smss_create(&c);
  ASSERT_NE(dev, nullptr);
  card.reset_counts();
  smss_cluster_desc d[8];
  int32_t num = 0;
  ASSERT_EQ(smss_cluster_list(dev, 0, 8, d, &num), 0);
  EXPECT_EQ(num, static_cast<int32_t>(k_geo.clusters - 2));
  EXPECT_EQ(card.reads(), k_geo.clusters - 2) << "one info entry per cluster, no meta or stat";
  EXPECT_EQ(card.writes(), 0u);
  smss_destroy(dev);
}

TEST(CardLoad, StaleStatOfAnOpenClusterIsRebuiltFromTheIndex) {
  mem_card card(test_support::stale_stat_card());
  const uint8_t *stat = card.image().data() + k_base2 + k_s;
  ASSERT_EQ(smss__get32(stat + 32), 3u) << "the damage: stat behind the index";

  loaded first = load(card);
  ASSERT_EQ(first.clusters.size(), 1u);
  const smss_cluster_desc &d = first.clusters[0];
  EXPECT_EQ(d.seg_cnt, 5u);
  // Rebuilt from entry 4: data in bytes as the recorder counts them; the
  // free space in the whole sectors the regions take.
  EXPECT_EQ(d.data_size, byte_sum(5));
  EXPECT_EQ(d.free_sz, k_geo.cluster_size - 2 * k_s - 5 * (k_s + 44) - rounded_sum(5));
  EXPECT_EQ(d.last_seg_time, 1045000u);
  EXPECT_EQ(d.flags, 0x0F) << "segments 3 and 4 add their flags";
  EXPECT_EQ(d.write_permit, 1);
  EXPECT_GT(first.writes, 0u);
  EXPECT_EQ(smss__get32(stat + 32), 5u) << "stat written back";

  loaded again = load(card);
  EXPECT_EQ(again.writes, 0u) << "repaired once";
  ASSERT_EQ(again.clusters.size(), 1u);
  EXPECT_EQ(memcmp(&again.clusters[0], &d, sizeof d), 0);
}

TEST(CardLoad, BrokenStatOfAnOpenClusterIsRebuiltWhole) {
  mem_card card(0);
  test_support::format_card(card, k_geo);
  ASSERT_EQ(test_support::record_card(card.ctrl(), 2, k_scenario_lens, false), 0);
  test_support::break_byte(card.image(), k_base2 + k_s + 20);
  loaded l = load(card);
  ASSERT_EQ(l.clusters.size(), 1u);
  const smss_cluster_desc &d = l.clusters[0];
  EXPECT_EQ(d.seg_cnt, 5u);
  EXPECT_EQ(d.data_size, byte_sum(5));
  EXPECT_EQ(d.flags, 0x0F);
  EXPECT_EQ(d.first_seg_time, 1000000u);
  EXPECT_EQ(d.last_seg_time, 1045000u);
  EXPECT_EQ(load(card).writes, 0u);
}

TEST(CardLoad, SegmentMetaBeyondTheIndexGetsItsEntry) {
  mem_card card(test_support::missing_entry_card());
  const uint64_t e = 3ull * k_geo.cluster_size;
  ASSERT_EQ(smss__get32(card.image().data() + e - 132 + 8), 0u) << "the damage: no third entry";

  loaded first = load(card);
  ASSERT_EQ(first.clusters.size(), 1u);
  EXPECT_EQ(first.clusters[0].seg_cnt, 3u);

  // The entry is the one the recorder would have written.
  mem_card whole(0);
  test_support::format_card(whole, k_geo);
  ASSERT_EQ(test_support::record_card(whole.ctrl(), 2, {600, 1200, 50}, false), 0);
  EXPECT_EQ(std::vector<uint8_t>(card.image().begin() + (e - 132), card.image().begin() + (e - 88)),
            std::vector<uint8_t>(whole.image().begin() + (e - 132), whole.image().begin() + (e - 88)));
  EXPECT_EQ(load(card).writes, 0u);
}

TEST(CardLoad, BrokenClusterMetaIsRecovered) {
  struct expect {
    broken_meta kind;
    const char *name;
    uint8_t state;       // in the rewritten meta
    uint8_t owner0;      // first owner byte in the rewritten meta
    size_t listed;       // clusters listed
    uint32_t free_num;   // survey
    uint32_t exc_num;
    uint32_t seg_cnt;    // of the listed cluster
  };
  const expect cases[] = {
      {broken_meta::free, "free", 'f', 0xFF, 0, k_geo.clusters - 2, 0, 0},
      {broken_meta::in_use, "in use", 'b', 2, 1, k_geo.clusters - 3, 0, 3},
      {broken_meta::other_contents, "other contents", 'f', 0xFF, 0, k_geo.clusters - 2, 0, 0},
      // Recovered from the info entry, the index and the later metas.
      {broken_meta::all_broken, "all broken", 'b', 2, 1, k_geo.clusters - 3, 0, 3},
      // No segment meta names the owner; the info entry of the same
      // contents does.
      {broken_meta::seg_metas, "segment metas broken", 'b', 2, 1, k_geo.clusters - 3, 0, 3},
  };
  for (const expect &x : cases) {
    SCOPED_TRACE(x.name);
    mem_card card(test_support::broken_meta_card(x.kind));
    loaded first = load(card);
    EXPECT_EQ(first.info.free_cluster_num, x.free_num);
    EXPECT_EQ(first.info.exception_cluster_num, x.exc_num);
    ASSERT_EQ(first.clusters.size(), x.listed);
    if (x.listed != 0) {
      EXPECT_EQ(first.clusters[0].phy_id, 2u);
      EXPECT_EQ(first.clusters[0].owner_info.id[0], x.owner0);
      EXPECT_EQ(first.clusters[0].seg_cnt, x.seg_cnt);
    }
    if (x.state == 'u') {
      // Nothing of it parses: nothing is written over what is left.
      EXPECT_EQ(card.image(), test_support::broken_meta_card(x.kind));
      continue;
    }
    const uint8_t *img = card.image().data();
    EXPECT_EQ(memcmp(img + k_base2, "sulc", 4), 0) << "fresh head";
    smss__cluster_meta meta{};
    ASSERT_TRUE(smss__cluster_meta_parse(img + k_base2 + 12, &meta)) << "fresh meta";
    EXPECT_EQ(meta.state, x.state);
    EXPECT_EQ(meta.owner_info.id[0], x.owner0);
    loaded again = load(card);
    EXPECT_EQ(again.writes, 0u) << "repaired once";
    EXPECT_EQ(again.info.free_cluster_num, x.free_num);
    EXPECT_EQ(again.clusters.size(), x.listed);
  }
}

TEST(CardLoad, OpenClusterWhoseStatAgreesIsNotWritten) {
  mem_card card(0);
  test_support::format_card(card, k_geo);
  ASSERT_EQ(test_support::record_card(card.ctrl(), 2, {100, 200, 300}, false), 0);
  loaded l = load(card);
  ASSERT_EQ(l.clusters.size(), 1u);
  EXPECT_EQ(l.clusters[0].seg_cnt, 3u);
  EXPECT_EQ(l.clusters[0].data_size, 600u) << "the writer's own count stands";
  EXPECT_EQ(l.writes, 0u);
}

}  // namespace

// The listing and the survey of a card, with the device's pass reports.
struct surveyed {
  smss_stor_info info{};
  std::vector<smss_cluster_desc> clusters;
  int32_t list_ret = 0;
  smss_pass_report survey{}, listing{};
};

surveyed survey(mem_card &card, const smss_ctrl &ctrl) {
  surveyed out;
  smss_ctrl c = ctrl;
  smss_dev *dev = smss_create(&c);
  EXPECT_NE(dev, nullptr);
  if (dev == nullptr) return out;
  smss_info_get(dev, &out.info);
  out.clusters.resize(8);
  int32_t num = 0;
  out.list_ret = smss_cluster_list(dev, 0, 8, out.clusters.data(), &num);
  out.clusters.resize(static_cast<size_t>(num));
  out.survey = dev->survey;
  out.listing = dev->listing;
  EXPECT_EQ(smss_destroy(dev), 0);
  EXPECT_EQ(card.live_allocs(), 0);
  return out;
}

std::vector<uint32_t> cids(const surveyed &s) {
  std::vector<uint32_t> out;
  for (const smss_cluster_desc &d : s.clusters) out.push_back(d.phy_id);
  return out;
}

// Recovering a broken meta searches the index for a segment meta that
// names the owner; a read failure during that search is the load's
// failure, never a reason to free the cluster.
TEST(CardLoad, UnreadableSegmentMetaDuringRecoveryFreesNothing) {
  const std::vector<uint8_t> image = test_support::broken_meta_card(broken_meta::first_seg_meta);
  {
    mem_card clean(image);
    surveyed s = survey(clean, clean.ctrl());
    ASSERT_EQ(cids(s), std::vector<uint32_t>{2});
    EXPECT_EQ(s.clusters[0].owner_info.id[0], 2) << "owner from segment 1's meta, found through entry 1";
    EXPECT_EQ(s.clusters[0].seg_cnt, 3u);
  }
  {
    // A worn sector reads as zeros: the owner is found in segment 2's meta.
    mem_card worn(image);
    worn.unreadable(k_base2 + test_support::broken_meta_seg_pos(1), k_s);
    surveyed s = survey(worn, worn.ctrl());
    ASSERT_EQ(cids(s), std::vector<uint32_t>{2});
    EXPECT_EQ(s.clusters[0].owner_info.id[0], 2);
    EXPECT_EQ(s.clusters[0].seg_cnt, 3u);
  }
  mem_card card(image);
  card.unreadable(k_base2 + test_support::broken_meta_seg_pos(1), k_s, false);
  card.reset_counts();
  surveyed s = survey(card, card.ctrl());
  EXPECT_EQ(card.writes(), 0u) << "nothing decided, nothing written";
  EXPECT_EQ(card.image(), image);
  EXPECT_TRUE(s.clusters.empty());
  EXPECT_EQ(s.info.free_cluster_num, k_geo.clusters - 3) << "cluster 2 is not counted free";
  ASSERT_EQ(s.survey.skipped, 1u);
  EXPECT_EQ(s.survey.skipped_cid[0], 2u);
  EXPECT_EQ(s.survey.skipped_err[0], smss_err_read_fail);
  EXPECT_EQ(s.listing.skipped, 1u);
  card.clear_faults();
  s = survey(card, card.ctrl());
  ASSERT_EQ(cids(s), std::vector<uint32_t>{2}) << "the next load recovers it";
  EXPECT_EQ(s.clusters[0].seg_cnt, 3u);
  EXPECT_EQ(s.clusters[0].owner_info.id[0], 2);
}

// A worn sector under a cluster's head and meta counts as a zeroed one: the
// cluster is loaded from its stat and segments. A read that fails otherwise
// (not on the medium) leaves the cluster out, counted and named; the
// clusters after it are listed and surveyed.
TEST(CardLoad, UnreadableClusterHidesNoOther) {
  for (uint32_t cache : {0u, 4u}) {
    SCOPED_TRACE(testing::Message() << "info entries cached " << cache);
    mem_card clean(test_support::cameras_card());
    const surveyed want = survey(clean, clean.ctrl(0, 0, cache));
    ASSERT_EQ(cids(want), (std::vector<uint32_t>{2, 3, 4}));
    mem_card worn(test_support::cameras_card());
    worn.unreadable(3ull * k_geo.cluster_size, k_s);  // cluster 3's head and meta
    surveyed w = survey(worn, worn.ctrl(0, 0, cache));
    ASSERT_EQ(cids(w), cids(want));
    EXPECT_EQ(w.clusters[1].seg_cnt, want.clusters[1].seg_cnt);
    EXPECT_EQ(w.clusters[1].owner_info.id[0], 3);
    EXPECT_EQ(w.survey.skipped, 0u);

    mem_card card(test_support::cameras_card());
    card.unreadable(3ull * k_geo.cluster_size, k_s, false);
    surveyed s = survey(card, card.ctrl(0, 0, cache));
    EXPECT_EQ(s.list_ret, 0);
    EXPECT_EQ(cids(s), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(s.info.free_cluster_num, 1u);
    EXPECT_EQ(s.info.total_data_size, uint64_t{s.clusters[0].data_size} + s.clusters[1].data_size);
    for (const smss_pass_report &r : {s.survey, s.listing}) {
      EXPECT_EQ(r.skipped, 1u);
      EXPECT_EQ(r.skipped_cid[0], 3u);
      EXPECT_EQ(r.skipped_err[0], smss_err_read_fail);
      EXPECT_EQ(r.stopped, 0u);
    }
  }
}

// A repair that cannot be written back still stands for this load.
TEST(CardLoad, FailedWriteBackKeepsTheRepairInMemory) {
  mem_card card(test_support::stale_stat_card());
  card.unwritable(k_base2 + k_s, k_s);  // the stat's sector
  surveyed s = survey(card, card.ctrl());
  ASSERT_EQ(cids(s), std::vector<uint32_t>{2});
  EXPECT_EQ(s.clusters[0].seg_cnt, 5u);
  EXPECT_EQ(s.survey.repaired, 1u);
  EXPECT_EQ(s.survey.repaired_cid[0], 2u);
  EXPECT_EQ(smss__get32(card.image().data() + k_base2 + k_s + 32), 3u) << "the stat is still stale";
  card.clear_faults();
  loaded l = load(card);
  ASSERT_EQ(l.clusters.size(), 1u);
  EXPECT_EQ(l.clusters[0].seg_cnt, 5u);
  EXPECT_EQ(smss__get32(card.image().data() + k_base2 + k_s + 32), 5u) << "written once the sector takes it";
}

// The info entries are read in batches through the cluster-info window; a
// worn sector among them costs only the entry in it. Cluster 2 is sealed
// and its own meta unreadable too: only its info entry can describe it.
TEST(CardLoad, UnreadableInfoEntryCostsOnlyThatEntry) {
  mem_card clean(test_support::cameras_card());
  const surveyed want = survey(clean, clean.ctrl(0, 0, 4));
  ASSERT_EQ(cids(want), (std::vector<uint32_t>{2, 3, 4}));
  for (uint32_t cid = 3; cid <= 5; ++cid) {
    SCOPED_TRACE(testing::Message() << "info entry of cluster " << cid << " unreadable");
    mem_card card(test_support::cameras_card());
    card.unreadable(cid * k_s, k_s);
    card.unreadable(k_base2, k_s);
    surveyed s = survey(card, card.ctrl(0, 0, 4));
    ASSERT_EQ(cids(s), cids(want));
    for (size_t i = 0; i < s.clusters.size(); ++i) {
      EXPECT_EQ(s.clusters[i].seg_cnt, want.clusters[i].seg_cnt);
      EXPECT_EQ(s.clusters[i].owner_info.id[0], want.clusters[i].owner_info.id[0]);
    }
    EXPECT_EQ(s.info.free_cluster_num, want.info.free_cluster_num);
    EXPECT_EQ(s.survey.skipped, 0u);
  }
}

// A whole info table that cannot be read: each cluster is loaded from its
// own records, and the table is not asked for again at every entry.
TEST(CardLoad, UnreadableInfoTableCostsItsEntriesOnly) {
  mem_card clean(test_support::cameras_card());
  const surveyed want = survey(clean, clean.ctrl(0, 0, 4));
  mem_card card(test_support::cameras_card());
  card.unreadable(2 * k_s, 4 * k_s);
  card.reset_counts();
  surveyed s = survey(card, card.ctrl(0, 0, 4));
  ASSERT_EQ(cids(s), cids(want));
  for (size_t i = 0; i < s.clusters.size(); ++i) EXPECT_EQ(s.clusters[i].seg_cnt, want.clusters[i].seg_cnt);
  EXPECT_EQ(s.info.free_cluster_num, want.info.free_cluster_num);
  // The table once, then its halves and their sectors: 7 reads, not 7 per
  // entry; each cluster's own records twice (survey and listing).
  EXPECT_LE(card.reads(), 40u);
}

// A segment meta beyond the index whose data run over the slot its own
// entry would take is not indexed: the entry would be written into the
// data, and the counts would wrap.
TEST(CardLoad, RebuildNeverWritesAnEntryIntoSegmentData) {
  mem_card card(test_support::data_over_index_card());
  const std::vector<uint8_t> before = card.image();
  loaded l = load(card);
  ASSERT_EQ(l.clusters.size(), 1u);
  const smss_cluster_desc &d = l.clusters[0];
  EXPECT_EQ(d.seg_cnt, 2u);
  EXPECT_LT(d.free_sz, k_geo.cluster_size);
  EXPECT_LT(d.data_size, k_geo.cluster_size);
  EXPECT_EQ(l.writes, 0u);
  EXPECT_EQ(card.image(), before);
}

// The backward scan over the index takes only an entry of the current
// contents that lies in the data area; the meta scan then finds the rest.
TEST(CardLoad, BackwardScanSkipsEntriesOfEarlierContents) {
  mem_card card(test_support::stale_entry_card());
  const std::vector<uint32_t> lens = {512, 1024, 1024};
  loaded l = load(card);
  EXPECT_EQ(l.info.total_data_size, 2560u) << "the survey's load, the first one, is right";
  ASSERT_EQ(l.clusters.size(), 1u);
  EXPECT_EQ(l.clusters[0].seg_cnt, 3u);
  EXPECT_EQ(l.clusters[0].data_size, 2560u);
  smss_ctrl c = card.ctrl();
  smss_dev *dev = smss_create(&c);
  smss_hdl *r = smss_cluster_open(dev, 2, 'r');
  ASSERT_NE(r, nullptr);
  std::vector<smss_seg_info> segs(4);
  int32_t num = 0;
  ASSERT_EQ(smss_segment_list(dev, r, 0, nullptr, 4, segs.data(), &num), 0);
  ASSERT_EQ(num, 3);
  uint64_t pos = 2 * k_s;
  for (int32_t k = 0; k < num; ++k) {
    SCOPED_TRACE(testing::Message() << "segment " << k);
    EXPECT_EQ(segs[k].sid, static_cast<uint32_t>(k));
    EXPECT_EQ(segs[k].pos, pos) << "no segment made of the cluster head, none twice";
    int32_t ret = -1;
    EXPECT_EQ(test_support::read_segment(dev, r, k, &ret), test_support::seg_data(2, k, lens[k]));
    EXPECT_EQ(ret, 0);
    pos += k_s + smss__roundup512(lens[k]);
  }
  smss_cluster_close(dev, r);
  smss_destroy(dev);
  EXPECT_EQ(load(card).writes, 0u) << "repaired once";
}

// A sealed info entry claiming more segments than the cluster can hold is
// loaded with the count it can hold; callers size their arrays by it.
TEST(CardLoad, HugeSegmentCountIsClampedOnLoading) {
  mem_card card(test_support::huge_count_card());
  loaded l = load(card);
  ASSERT_EQ(l.clusters.size(), 1u);
  EXPECT_EQ(l.clusters[0].phy_id, 3u);
  EXPECT_EQ(l.clusters[0].seg_cnt, (k_geo.cluster_size - 2 * k_s) / (k_s + 512 + 44));
  EXPECT_EQ(l.writes, 0u);
  const std::string view = test_support::card_view(card.ctrl());
  EXPECT_NE(view.find("list 0 num 2"), std::string::npos) << view;
}

// A store header that cannot be read (broken, or unreadable) does not end
// the search: the cluster heads give the geometry, every camera's cluster
// is listed, and nothing is written to such a card.
TEST(CardLoad, DamagedStoreHeaderIsFoundByScanningAndNeverWritten) {
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind == 0 ? "head broken" : kind == 1 ? "store meta broken" : "sector 0 unreadable");
    std::vector<uint8_t> image = test_support::stale_stat_card();
    if (kind == 0) test_support::break_byte(image, 4);
    if (kind == 1) test_support::break_byte(image, k_s + 20);
    mem_card card(image);
    if (kind == 2) card.unreadable(0, k_s);
    card.reset_counts();
    smss_ctrl c = card.ctrl(0, 0, 4);
    smss_dev *dev = smss_create(&c);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->stor_info.state, 0);
    EXPECT_EQ(dev->scanned, 1u);
    EXPECT_EQ(dev->stor_info.cluster_size, k_geo.cluster_size);
    smss_cluster_desc d[8];
    int32_t num = 0;
    ASSERT_EQ(smss_cluster_list(dev, 0, 8, d, &num), 0);
    ASSERT_EQ(num, 1);
    EXPECT_EQ(d[0].phy_id, 2u);
    EXPECT_EQ(d[0].seg_cnt, 5u) << "the stale stat is repaired in memory";
    EXPECT_EQ(smss_destroy(dev), 0);
    EXPECT_EQ(card.writes(), 0u);
    EXPECT_EQ(card.image(), image);
  }
}

// A blank device has no cluster heads either: no store.
TEST(CardLoad, BlankDeviceIsNoStore) {
  mem_card card(k_geo.bytes());
  smss_ctrl c = card.ctrl();
  smss_dev *dev = smss_create(&c);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->stor_info.state, 1);
  EXPECT_EQ(dev->scanned, 0u);
  EXPECT_EQ(smss_destroy(dev), 0);
  EXPECT_EQ(card.writes(), 0u);
}

// A summary rebuilt after the stat was lost keeps what the info entry says
// of recording into the cluster; without either record the cluster is
// closed (a camera records into a fresh one, never over segments damage
// may have hidden). Data counted in bytes either way.
TEST(CardLoad, RebuiltSummaryKeepsAClosedClusterClosed) {
  const struct {
    const char *name;
    uint32_t cid;
    bool info_broken;
    uint8_t permit;
  } cases[] = {
      {"sealed, stat and info entry broken", 2, true, 0},
      {"open, stat broken", 3, false, 1},
      {"open, stat and info entry broken", 3, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = test_support::cameras_card();
    test_support::break_byte(image, c.cid * k_geo.cluster_size + k_s + 20);
    if (c.info_broken) test_support::break_byte(image, c.cid * k_s + 20);
    mem_card card(image);
    loaded l = load(card);
    const smss_cluster_desc *d = nullptr;
    for (const smss_cluster_desc &x : l.clusters) d = x.phy_id == c.cid ? &x : d;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->write_permit, c.permit);
    EXPECT_EQ(d->seg_cnt, 5u);
    EXPECT_EQ(d->data_size, byte_sum(5));
    EXPECT_EQ(load(card).writes, 0u) << "repaired once";
  }
}

// Segment data: a worn sector is read around (zeros there, the rest as
// recorded); a card that went away is asked once and the failure passed on.
TEST(CardLoad, WornSectorIsReadAroundARemovedCardIsNot) {
  mem_card card(test_support::cameras_card());
  smss_ctrl c = card.ctrl();
  smss_dev *dev = smss_create(&c);
  ASSERT_NE(dev, nullptr);
  smss_hdl *r = smss_cluster_open(dev, 3, 'r');
  ASSERT_NE(r, nullptr);
  smss_seg_info seg{};
  ASSERT_EQ(smss_segment_direct_seek(dev, r, 0, &seg), 0);
  const std::vector<uint8_t> want = test_support::seg_data(3, 0, seg.data_len);
  ASSERT_GT(seg.data_len, k_s);
  std::vector<uint8_t> buf(seg.data_len);
  uint32_t got = 0;

  card.unreadable(3 * k_geo.cluster_size + seg.pos + 2 * k_s, k_s);  // the second data sector
  EXPECT_EQ(smss_segment_read(dev, r, seg.data_len, buf.data(), &got), 0);
  ASSERT_EQ(got, seg.data_len);
  EXPECT_EQ(dev->unreadable, 1u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + k_s, want.begin()));
  EXPECT_TRUE(std::all_of(buf.begin() + k_s, buf.end(), [](uint8_t b) { return b == 0; }));

  card.clear_faults();
  ASSERT_EQ(smss_segment_direct_seek(dev, r, 0, &seg), 0);
  const uint64_t reads = card.reads();
  card.fail_call(card.calls(), mem_card::fault::gone);
  EXPECT_EQ(smss_segment_read(dev, r, seg.data_len, buf.data(), &got), smss_err_read_fail);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(card.reads(), reads + 1) << "asked once, not sector by sector";
  EXPECT_EQ(dev->unreadable, 1u);
  card.clear_faults();
  smss_cluster_close(dev, r);
  EXPECT_EQ(smss_destroy(dev), 0);
  EXPECT_EQ(card.live_allocs(), 0);
}
