// The reader over hand-built store images: opening and checking the store,
// the survey and cluster listing, loading and repairing clusters, worker
// handles, and the object checks of the public entries.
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
// 64 KiB makes 128 sectors. The info entry of cluster cid lies in sector cid of the card, so for
// up to 128 clusters the entries stay inside cluster 0.
const uint32_t kCs = 64 * 1024;

// A closed cluster summarised by its info entry alone.
void closed_cluster(card_image &card, uint32_t cid, uint8_t who, uint32_t seg_cnt, uint64_t last) {
  // This helper writes the info entry and nothing else, so the owner, count and time the tests
  // expect come from that record.
  smss__cluster_info in{};
  memcpy(in.h.tag, "fnic", 4);
  in.h.length = kSs;
  in.owner_info = owner(who);
  in.state = 'b';
  in.segment_NO = 1;
  in.write_permit = 0;
  in.seg_cnt = seg_cnt;
  in.data_size = 1000;
  in.last_seg_time = last;
  card.info(cid, in);
}

// The survey counts such a cluster as free, the listing passes over it, and an open gives null
// with smss_err_ok.
void free_cluster(card_image &card, uint32_t cid) {
  smss__cluster_info in{};
  memcpy(in.h.tag, "fnic", 4);
  in.h.length = kSs;
  in.state = 'f';
  in.segment_NO = 255;
  in.write_permit = 1;
  card.info(cid, in);
}

// unique_ptr does not call its deleter on null, so a failed create never reaches smss_destroy,
// which would answer null with an error. A destroy that fails is recorded against the running test
// when the pointer lets go of the device.
struct dev_deleter {
  void operator()(smss_dev *d) const { EXPECT_EQ(smss_destroy(d), smss_err_ok); }
};
using dev_ptr = std::unique_ptr<smss_dev, dev_deleter>;

dev_ptr open_card(smss_ctrl ctrl = make_ctrl()) { return dev_ptr(smss_create(&ctrl)); }

TEST(ReaderStore, CardWithoutAStoreGivesAnInvalidDevice) {
  card_image card(kSs, kCs, 4);
  card.corrupt(3);  // boot head
  {
    dev_ptr dev = open_card();
    ASSERT_NE(dev, nullptr);
    // A card that can be read but holds no valid store is not an error of create: err_code stays
    // ok and state 1 tells. A failed read, further down, sets err_code as well.
    EXPECT_EQ(dev->err_code, smss_err_ok);
    smss_stor_info info;
    ASSERT_EQ(smss_info_get(dev.get(), &info), smss_err_ok);
    EXPECT_EQ(info.state, 1);
    smss_cluster_desc d[4];
    int32_t n = -1;
    EXPECT_EQ(smss_cluster_list(dev.get(), 0, 4, d, &n), smss_err_unknow_dev_state);
    EXPECT_EQ(smss_cluster_open(dev.get(), 2, 'r'), nullptr);
    EXPECT_EQ(dev->err_code, smss_err_unknow_dev_state);
  }
  card.dev().fail_reads = true;
  dev_ptr dev = open_card();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->err_code, smss_err_read_fail);
  EXPECT_EQ(dev->stor_info.state, 1);
}

TEST(ReaderStore, GeometryChecks) {
  // Clusters of 16 sectors exactly filling the store are accepted; a store
  // one byte short is not, nor are geometries whose records would overlap.
  const struct {
    // With 512-byte sectors, 16-sector clusters and 4 clusters the store needs 4 x 8192 = 32768
    // bytes: the first case offers exactly that, the second 32767. In the last case a cluster has
    // 4 sectors, so the info entry of cluster 4 would lie in sector 4, the first of cluster 1.
    uint32_t ss, cs, total;
    uint64_t stor_size;
    int32_t state;
  } cases[] = {
      {kSs, 16 * kSs, 4, 4ull * 16 * kSs, 0},
      {kSs, 16 * kSs, 4, 4ull * 16 * kSs - 1, 1},
      {kSs, 16 * kSs + 1, 4, 1ull << 30, 1},  // not a multiple of the sector
      {0, 16 * kSs, 4, 1ull << 30, 1},
      {kSs, 2 * kSs, 4, 1ull << 30, 1},       // no room for an index entry
      {32, 4096, 4, 1ull << 30, 1},           // sector smaller than a record
      {kSs, 4 * kSs, 5, 1ull << 30, 1},       // info entries beyond the boot cluster
  };
  for (const auto &c : cases) {
    card_image card(kSs, 16 * kSs, 4);
    smss__stor_meta sm{};
    memcpy(sm.h.tag, "rots", 4);
    sm.sector_size = c.ss;
    sm.cluster_size = c.cs;
    sm.total_cluster_num = c.total;
    sm.total_stor_size = c.stor_size;
    smss__stor_meta_build(&sm, card.at(kSs));
    dev_ptr dev = open_card();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->err_code, smss_err_ok);
    EXPECT_EQ(dev->stor_info.state, c.state) << c.ss << " " << c.cs << " " << c.stor_size;
  }
}

TEST(ReaderStore, SurveyStopsWhereTheDeviceEnds) {
  // The store meta claims 8000 clusters; the device holds 3.
  card_image card(kSs, 4 * 1024 * 1024, 3);
  smss__stor_meta sm{};
  memcpy(sm.h.tag, "rots", 4);
  sm.sector_size = kSs;
  sm.cluster_size = 4 * 1024 * 1024;
  // The info entries of 8000 clusters take 8000 x 512 = 4096000 bytes, which still fits the boot
  // cluster of 4194304, so the geometry is accepted and the survey starts.
  sm.total_cluster_num = 8000;
  sm.total_stor_size = ~0ull;
  smss__stor_meta_build(&sm, card.at(kSs));
  card.dev().reads = 0;
  dev_ptr dev = open_card();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->stor_info.state, 0);
  // One cluster that cannot be read does not end the survey; a run of
  // them does, each having cost its info entry and meta read.
  EXPECT_EQ(dev->survey.stopped, 1u);
  EXPECT_EQ(dev->survey.skipped, static_cast<uint32_t>(smss_skip_run));
  EXPECT_EQ(dev->survey.skipped_cid[0], 3u);
  EXPECT_EQ(dev->survey.skipped_err[0], smss_err_read_fail);
  // Two reads for each skipped cluster, and fewer than 10 for all the rest of create.
  EXPECT_LT(card.dev().reads, 10 + 2 * smss_skip_run);
}

TEST(ReaderStore, SurveyAndListingTakeClosedClustersFromTheirInfoEntries) {
  card_image card(kSs, kCs, 8);
  closed_cluster(card, 2, 0xA1, 3, 5000);
  free_cluster(card, 3);
  closed_cluster(card, 4, 0xA2, 1, 9000);
  closed_cluster(card, 5, 0xA3, 2, 7000);
  free_cluster(card, 6);
  // Cluster 7: nothing valid at all, an exception cluster.
  card.dev().writes = 0;
  dev_ptr dev = open_card(make_ctrl(2048, 3));
  ASSERT_NE(dev, nullptr);
  smss_stor_info info;
  ASSERT_EQ(smss_info_get(dev.get(), &info), smss_err_ok);
  EXPECT_EQ(info.state, 0);
  EXPECT_EQ(info.total_cluster_num, 8u);
  EXPECT_EQ(info.free_cluster_num, 2u);
  EXPECT_EQ(info.exception_cluster_num, 1u);
  EXPECT_EQ(info.total_data_size, 3000u);
  // The latest time belongs to the middle one of the three closed clusters; taking the first or
  // the last visited would give 5000 or 7000.
  EXPECT_EQ(info.last_update_time, 9000u);

  smss_cluster_desc d[8];
  int32_t n = 0;
  ASSERT_EQ(smss_cluster_list(dev.get(), 0, 8, d, &n), smss_err_ok);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(d[0].phy_id, 2u);
  EXPECT_EQ(d[1].phy_id, 4u);
  EXPECT_EQ(d[2].phy_id, 5u);
  EXPECT_EQ(d[1].owner_info.id[0], 0xA2);
  EXPECT_EQ(d[0].seg_cnt, 3u);
  EXPECT_EQ(d[0].write_permit, 0);
  // The start is a cluster id, not a position in the list: cluster 3 is free and is passed over,
  // and the limit of 1 ends the listing at cluster 4.
  ASSERT_EQ(smss_cluster_list(dev.get(), 3, 1, d, &n), smss_err_ok);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(d[0].phy_id, 4u);
  EXPECT_EQ(dev->clusters.counts, 0u) << "listing unloads what it loaded";
  // The exception cluster (broken meta, stat and first region, no index)
  // is unknown, and nothing of it is written.
  smss__cluster_meta m;
  EXPECT_FALSE(smss__cluster_meta_parse(card.at(card.cluster(7) + 12), &m));
  smss__cluster_info in;
  // Passes when the entry does not parse and also when it parses with another state; only a valid
  // entry marked 'u' fails it.
  EXPECT_FALSE(smss__cluster_info_parse(card.at(7 * kSs), &in) && in.state == 'u');
}

TEST(ReaderStore, OpeningAndClosingClusters) {
  card_image card(kSs, kCs, 6);
  closed_cluster(card, 2, 0xB1, 0, 0);
  free_cluster(card, 3);
  dev_ptr dev = open_card();
  smss_dev *d = dev.get();

  // Null alone does not tell a free cluster from a failure; the caller has to look at err_code.
  EXPECT_EQ(smss_cluster_open(d, 3, 'r'), nullptr) << "free cluster";
  EXPECT_EQ(d->err_code, smss_err_ok);
  EXPECT_EQ(smss_cluster_open(d, 1, 'r'), nullptr);
  EXPECT_EQ(d->err_code, smss_err_invalid_cluster_id);
  // Ids run from 0 to 5 here, so 6 is the first past the end; 1 lies below the first recording
  // cluster.
  EXPECT_EQ(smss_cluster_open(d, 6, 'r'), nullptr);
  EXPECT_EQ(d->err_code, smss_err_invalid_cluster_id);
  EXPECT_EQ(smss_cluster_open(d, 2, 'x'), nullptr);
  EXPECT_EQ(d->err_code, smss_err_invalid_opt);
  EXPECT_EQ(d->clusters.counts, 0u) << "a failed open unloads the cluster";

  smss_hdl *r1 = smss_cluster_open(d, 2, 'r');
  smss_hdl *r2 = smss_cluster_open(d, 2, 'r');
  smss_hdl *w1 = smss_cluster_open(d, 2, 'w');
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  ASSERT_NE(w1, nullptr);
  EXPECT_EQ(smss_cluster_open(d, 2, 'w'), nullptr);
  EXPECT_EQ(d->err_code, smss_err_too_many_writers);
  // The three handles share one loaded cluster, and the refused second writer adds no worker to
  // it. The cluster is unloaded when the last handle closes.
  EXPECT_EQ(d->clusters.counts, 1u);
  EXPECT_EQ(d->clusters.list->workers.counts, 3u);

  // Segment calls on a writer are refused.
  smss_seg_info s;
  int32_t n = 0;
  EXPECT_EQ(smss_segment_list(d, w1, 0, nullptr, 1, &s, &n), smss_err_not_allow_read);
  EXPECT_EQ(smss_segment_direct_seek(d, w1, 0, &s), smss_err_not_allow_read);

  // Taken after the load and the opens, so the comparison covers just the closes.
  const int writes = card.dev().writes;
  EXPECT_EQ(smss_cluster_close(d, w1), smss_err_ok);
  EXPECT_EQ(smss_cluster_close(d, r1), smss_err_ok);
  EXPECT_EQ(d->clusters.counts, 1u);
  EXPECT_EQ(smss_cluster_close(d, r2), smss_err_ok);
  EXPECT_EQ(d->clusters.counts, 0u);
  EXPECT_EQ(card.dev().writes, writes) << "a cleanly loaded cluster writes nothing back";

  // destroy closes whatever is still open (the deleter checks the result;
  // the allocation count below shows nothing leaked).
  ASSERT_NE(smss_cluster_open(d, 2, 'r'), nullptr);
  ASSERT_NE(smss_cluster_open(d, 2, 'w'), nullptr);
  // Destroys the device while the card is still alive, so that its allocation count can be read. d
  // must not be used from here on.
  dev.reset();
  EXPECT_EQ(card.dev().live_allocs, 0);
}

TEST(ReaderStore, EntriesCheckArgumentsAndMagic) {
  card_image card(kSs, kCs, 4);
  closed_cluster(card, 2, 0xC1, 0, 0);
  dev_ptr dev = open_card();
  smss_dev *d = dev.get();
  smss_stor_info info;
  smss_cluster_desc desc[2];
  int32_t n = 0;
  EXPECT_EQ(smss_info_get(nullptr, &info), smss_err_invalid_pointer);
  EXPECT_EQ(smss_info_get(d, nullptr), smss_err_invalid_pointer);
  EXPECT_EQ(smss_cluster_list(d, 0, 2, desc, nullptr), smss_err_invalid_pointer);
  EXPECT_EQ(smss_cluster_list(d, 0, 2, nullptr, &n), smss_err_invalid_pointer);
  EXPECT_EQ(smss_cluster_close(d, nullptr), smss_err_invalid_pointer);
  EXPECT_EQ(smss_destroy(nullptr), smss_err_invalid_pointer);
  EXPECT_EQ(smss_create(nullptr), nullptr);
  smss_ctrl no_read = make_ctrl();
  no_read.dev_read = nullptr;
  EXPECT_EQ(smss_create(&no_read), nullptr);

  smss_dev fake{};
  memcpy(fake.magic, "smsx", 4);
  EXPECT_EQ(smss_info_get(&fake, &info), smss_err_invalid_obj);
  EXPECT_EQ(smss_cluster_list(&fake, 0, 2, desc, &n), smss_err_invalid_obj);
  EXPECT_EQ(smss_cluster_open(&fake, 2, 'r'), nullptr);
  EXPECT_EQ(fake.err_code, smss_err_invalid_obj);
  EXPECT_EQ(smss_destroy(&fake), smss_err_invalid_obj);

  smss_hdl *r = smss_cluster_open(d, 2, 'r');
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(smss_segment_list(&fake, r, 0, nullptr, 1, nullptr, &n), smss_err_invalid_obj);
  uint32_t got = 0;
  EXPECT_EQ(smss_segment_read(&fake, r, 0, nullptr, &got), smss_err_invalid_obj);
  smss_hdl bogus{};
  memcpy(bogus.magic, "junk", 4);
  EXPECT_EQ(smss_cluster_close(d, &bogus), smss_err_invalid_cluster_handle);
  // The same bad handle gets another code here: close reports an invalid handle, a read reports
  // that reading is not allowed.
  EXPECT_EQ(smss_segment_read(d, &bogus, 0, nullptr, &got), smss_err_not_allow_read);
  EXPECT_EQ(smss_cluster_close(d, r), smss_err_ok);
}

TEST(ReaderStore, FailedAllocationsFailCleanly) {
  card_image card(kSs, kCs, 4);
  closed_cluster(card, 2, 0xD1, 0, 0);
  // Refuse the n-th allocation for every n up to a run that succeeds.
  static int budget;
  // A member function of a local class cannot use automatic variables of the enclosing function,
  // so budget has to be static; each round sets it anew.
  struct counting {
    static void *malloc(smss_ctrl *c, uint32_t size) {
      // The counter goes on below zero, so once it is spent later calls fail too. With limit 2 the
      // first two allocations go through, and the third and those after it give null.
      if (budget-- <= 0) return nullptr;
      return reader_test::dev_malloc(c, size);
    }
  };
  for (int limit = 0; limit < 8; ++limit) {
    budget = limit;
    smss_ctrl ctrl = make_ctrl(2048, 3);
    ctrl.dev_malloc = counting::malloc;
    smss_dev *d = smss_create(&ctrl);
    if (d != nullptr) {
      smss_hdl *r = smss_cluster_open(d, 2, 'r');
      if (r == nullptr) {
        EXPECT_EQ(d->err_code, smss_err_malloc_fail) << limit;
      } else {
        smss_seg_info s;
        int32_t n = 0;
        // This may fail when the budget ends inside it; whatever it returns, destroy has to
        // succeed and leave no allocation behind.
        smss_segment_list(d, r, 0, nullptr, 1, &s, &n);
      }
      EXPECT_EQ(smss_destroy(d), smss_err_ok);
    }
    EXPECT_EQ(card.dev().live_allocs, 0) << limit;
  }
}

}  // namespace
