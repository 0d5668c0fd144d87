/*
 * Builds card images with chosen damage for the repair tests. Each builder formats a card in
 * memory and records through the writer; then it cuts the power during recording, flips bytes, or
 * writes a well-formed record with misleading contents, and returns the image. The computed
 * positions must agree with the writer's layout: segment metas and data grow up from the cluster's
 * third sector, while index entries grow down from its end. A setup step checked by must aborts
 * the test program when it fails.
 */
#include "tests/storage/support/card_scenarios.h"

#include <cstdlib>
#include <cstring>

#include "storage/smss_internal.h"
#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/mem_card.h"

namespace test_support {

// interrupted_card uses the segment id as an index into this list, so its total may be 5 at most.
// The last length is one byte over a 512-byte block and takes two.
const std::vector<uint32_t> k_scenario_lens = {600, 1200, 50, 4000, 513};

namespace {

const card_geometry k_geo;
const uint64_t k_sector = k_geo.sector_size;

uint64_t cluster_pos(uint32_t cid) { return static_cast<uint64_t>(cid) * k_geo.cluster_size; }
// Entries are 44 bytes, and entry 0 is the last in the cluster. For cluster 2, segment 1 this
// gives 3 x 65536 - 88 = 196520.
uint64_t index_pos(uint32_t cid, uint32_t sid) { return cluster_pos(cid + 1) - 44ull * (sid + 1); }

void must(int32_t ret) {
  if (ret != 0) abort();
}

// A device on card with a writer on a freshly claimed cluster 2. The
// scenario appends, cuts the power and closes.
struct recording {
  smss_ctrl ctrl;
  smss_dev *dev;
  smss_hdl *w;
  // Members are set up in the order of their declaration, so ctrl is ready when dev is created
  // from its address, and it outlives the destroy in the destructor.
  explicit recording(mem_card &card) : ctrl(card.ctrl()), dev(smss_create(&ctrl)) {
    smss_owner_info o = owner_of(2);
    must(smss_cluster_claim(dev, 2, &o));
    w = smss_cluster_open(dev, 2, 'w');
    if (w == nullptr) abort();
  }
  // Takes segments from up to but not including to. Appends after the power cut must still return
  // 0, or must aborts.
  void append(uint32_t from, uint32_t to) {
    for (uint32_t k = from; k < to; ++k) must(test_support::append(dev, w, 2, k, k_scenario_lens[k]));
  }
  ~recording() {
    smss_cluster_close(dev, w);
    smss_destroy(dev);
  }
};

}  // namespace

// The xor value is not zero, so the byte is sure to change; breaking the same position twice
// restores it.
void break_byte(std::vector<uint8_t> &image, uint64_t pos) { image.at(pos) ^= 0x5A; }

// Records segments 0 to synced - 1 into cluster 2 and syncs, then records
// up to total - 1 and loses power after writes_kept more writes. Without a
// batch each segment takes three writes: data, meta, index entry.
std::vector<uint8_t> interrupted_card(uint32_t synced, uint32_t total, uint64_t writes_kept) {
  mem_card card(0);
  format_card(card, k_geo);
  {
    recording r(card);
    r.append(0, synced);
    // The sync comes before the cut is armed, so the card's stat counts the first synced segments
    // and the kept writes go to the segments after them.
    must(smss_cluster_sync(r.dev, r.w));
    card.power_cut_after(writes_kept);
    r.append(synced, total);
  }
  return card.image();
}

// Two segments of three writes each use up the 6 writes kept, so both are complete on the card,
// while the later stat update is lost.
std::vector<uint8_t> stale_stat_card() { return interrupted_card(3, 5, 6); }

// The third segment's data and meta, not its index entry.
std::vector<uint8_t> missing_entry_card() { return interrupted_card(2, 3, 2); }

std::vector<uint8_t> broken_meta_card(broken_meta kind) {
  mem_card card(0);
  format_card(card, k_geo);
  const uint64_t base = cluster_pos(2);
  switch (kind) {
    case broken_meta::free:
      break_byte(card.image(), 2 * k_sector + 20);
      break;
    case broken_meta::in_use:
      must(record_card(card.ctrl(), 2, {700, 800, 900}, false));
      break;
    case broken_meta::other_contents: {
      must(record_card(card.ctrl(), 2, {700, 800}, false));
      smss_ctrl c = card.ctrl();
      // Formats directly and not through format_card, which would zero the image and with it the
      // old segment metas this case needs.
      must(smss_format(&c, k_geo.bytes(), k_geo.sector_size, k_geo.cluster_size));
      smss_dev *dev = smss_create(&c);
      smss_owner_info o = owner_of(5);
      must(smss_cluster_claim(dev, 2, &o));
      smss_destroy(dev);
      break;
    }
    case broken_meta::all_broken:
      must(record_card(card.ctrl(), 2, {700, 800, 900}, false));
      break_byte(card.image(), base + k_sector + 20);
      break_byte(card.image(), base + 2 * k_sector + 20);
      break;
    case broken_meta::first_seg_meta:
      must(record_card(card.ctrl(), 2, {700, 800, 900}, false));
      break_byte(card.image(), base + broken_meta_seg_pos(0) + 20);
      break;
    case broken_meta::seg_metas:
      must(record_card(card.ctrl(), 2, {700, 800, 900}, false));
      for (uint32_t sid = 0; sid < 3; ++sid) break_byte(card.image(), base + broken_meta_seg_pos(sid) + 20);
      break;
  }
  // Common to all kinds: the cluster's own meta breaks last, after the writer has finished with
  // the cluster.
  break_byte(card.image(), base + 20);
  return card.image();
}

// Each segment takes a meta sector and its data rounded up to 512 bytes. Segment 2 lies at 1024 +
// (512 + 1024) + (512 + 1024) = 4096. The lengths must match those recorded above.
uint64_t broken_meta_seg_pos(uint32_t sid) {
  static const uint32_t lens[] = {700, 800, 900};
  uint64_t pos = 2 * k_sector;
  for (uint32_t k = 0; k < sid; ++k) pos += k_sector + smss__roundup512(lens[k]);
  return pos;
}

std::vector<uint8_t> cameras_card() {
  mem_card card(0);
  format_card(card, k_geo);
  for (uint32_t cid = 2; cid <= 4; ++cid) must(record_card(card.ctrl(), cid, k_scenario_lens, cid == 2));
  return card.image();
}

namespace {

// Segment meta of cluster 2's current contents, as the writer lays it.
void put_seg_meta(std::vector<uint8_t> &img, uint64_t pos, uint8_t seg_no, uint32_t data_len) {
  smss__seg_meta m{};
  memcpy(m.h.tag, "mges", 4);
  m.h.length = static_cast<uint32_t>(k_sector + smss__roundup512(data_len));
  m.sector_size = static_cast<uint32_t>(k_sector);
  m.data_len = data_len;
  m.segment_NO = seg_no;
  m.start_time = 2000000;
  m.duration = 5000;
  m.owner_info = owner_of(2);
  smss__seg_meta_build(&m, &img[cluster_pos(2) + pos]);
}

uint8_t seg_no_of(const std::vector<uint8_t> &img, uint32_t cid) {
  smss__cluster_meta m{};
  if (!smss__cluster_meta_parse(&img[cluster_pos(cid) + smss__head_len], &m)) abort();
  return m.segment_NO;
}

}  // namespace

std::vector<uint8_t> data_over_index_card() {
  mem_card card(0);
  format_card(card, k_geo);
  must(record_card(card.ctrl(), 2, {700, 800}, false));
  const uint64_t pos = broken_meta_seg_pos(2);
  // Segment 2 would start at 4096, so its data get 65536 - 4096 - 512 = 60928 bytes, a whole
  // number of sectors that ends exactly with the cluster.
  put_seg_meta(card.image(), pos, seg_no_of(card.image(), 2),
               static_cast<uint32_t>(k_geo.cluster_size - pos - k_sector));
  return card.image();
}

std::vector<uint8_t> stale_entry_card() {
  mem_card card(0);
  format_card(card, k_geo);
  must(record_card(card.ctrl(), 2, {512, 1024, 1024}, false));
  std::vector<uint8_t> &img = card.image();
  smss__seg_index stale{};
  stale.pos = 0;
  stale.data_len = 300;
  // One less than the current sequence byte; the cast turns 0 - 1 into 255, so the two differ in
  // every case.
  stale.segment_NO = static_cast<uint8_t>(seg_no_of(img, 2) - 1);
  stale.start_time = 500000;
  stale.duration = 5000;
  smss__seg_index_build(&stale, &img[index_pos(2, 1)]);
  break_byte(img, index_pos(2, 2) + 10);
  break_byte(img, cluster_pos(2) + 2 * k_sector + 20);
  return img;
}

std::vector<uint8_t> huge_count_card() {
  mem_card card(0);
  format_card(card, k_geo);
  must(record_card(card.ctrl(), 3, {700, 800}, true));
  uint8_t *rec = &card.image()[3 * k_sector];
  smss__cluster_info info{};
  if (!smss__cluster_info_parse(rec, &info)) abort();
  info.seg_cnt = 0x7fffffff;
  // The record is built again with the false count, so it still parses and only the number is
  // wrong.
  smss__cluster_info_build(&info, rec);
  return card.image();
}

std::vector<uint8_t> broken_index_card(const std::vector<uint32_t> &entries, const std::vector<uint32_t> &metas) {
  mem_card card(0);
  format_card(card, k_geo);
  must(record_card(card.ctrl(), 3, std::vector<uint32_t>(8, 300), true));
  // Entry 5 of cluster 3, for example, starts at 4 x 65536 - 264 = 261880; the byte broken is 10
  // further on.
  for (uint32_t sid : entries) break_byte(card.image(), index_pos(3, sid) + 10);
  // Segments of 300 bytes take a meta sector and one data sector each.
  for (uint32_t sid : metas) break_byte(card.image(), cluster_pos(3) + (2 + 2 * sid) * k_sector + 20);
  return card.image();
}

std::vector<card_scenario> repair_scenarios() {
  // In broken_index the entries 3 and 5 and the meta of segment 4 are broken, so each segment
  // keeps at least one sound record, its entry or its meta.
  return {
      {"stale_stat", stale_stat_card()},
      {"missing_entry", missing_entry_card()},
      {"broken_meta_free", broken_meta_card(broken_meta::free)},
      {"broken_meta_in_use", broken_meta_card(broken_meta::in_use)},
      {"broken_meta_other_contents", broken_meta_card(broken_meta::other_contents)},
      {"broken_meta_all_broken", broken_meta_card(broken_meta::all_broken)},
      {"broken_index", broken_index_card({3, 5}, {4})},
      {"broken_meta_first_seg_meta", broken_meta_card(broken_meta::first_seg_meta)},
      {"broken_meta_seg_metas", broken_meta_card(broken_meta::seg_metas)},
      {"data_over_index", data_over_index_card()},
      {"stale_entry", stale_entry_card()},
      {"huge_count", huge_count_card()},
      {"cameras", cameras_card()},
  };
}

}  // namespace test_support
