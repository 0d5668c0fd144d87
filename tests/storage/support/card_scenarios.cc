#include "tests/storage/support/card_scenarios.h"

#include <cstdlib>

#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/mem_card.h"

namespace test_support {

const std::vector<uint32_t> k_scenario_lens = {600, 1200, 50, 4000, 513};

namespace {

const card_geometry k_geo;
const uint64_t k_sector = k_geo.sector_size;

uint64_t cluster_pos(uint32_t cid) { return static_cast<uint64_t>(cid) * k_geo.cluster_size; }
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
  explicit recording(mem_card &card) : ctrl(card.ctrl()), dev(smss_create(&ctrl)) {
    smss_owner_info o = owner_of(2);
    must(smss_cluster_claim(dev, 2, &o));
    w = smss_cluster_open(dev, 2, 'w');
    if (w == nullptr) abort();
  }
  void append(uint32_t from, uint32_t to) {
    for (uint32_t k = from; k < to; ++k) must(test_support::append(dev, w, 2, k, k_scenario_lens[k]));
  }
  ~recording() {
    smss_cluster_close(dev, w);
    smss_destroy(dev);
  }
};

}  // namespace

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
    must(smss_cluster_sync(r.dev, r.w));
    card.power_cut_after(writes_kept);
    r.append(synced, total);
  }
  return card.image();
}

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
  }
  break_byte(card.image(), base + 20);
  return card.image();
}

std::vector<uint8_t> broken_index_card(const std::vector<uint32_t> &entries, const std::vector<uint32_t> &metas) {
  mem_card card(0);
  format_card(card, k_geo);
  must(record_card(card.ctrl(), 3, std::vector<uint32_t>(8, 300), true));
  for (uint32_t sid : entries) break_byte(card.image(), index_pos(3, sid) + 10);
  // Segments of 300 bytes take a meta sector and one data sector each.
  for (uint32_t sid : metas) break_byte(card.image(), cluster_pos(3) + (2 + 2 * sid) * k_sector + 20);
  return card.image();
}

std::vector<card_scenario> repair_scenarios() {
  return {
      {"stale_stat", stale_stat_card()},
      {"missing_entry", missing_entry_card()},
      {"broken_meta_free", broken_meta_card(broken_meta::free)},
      {"broken_meta_in_use", broken_meta_card(broken_meta::in_use)},
      {"broken_meta_other_contents", broken_meta_card(broken_meta::other_contents)},
      {"broken_meta_all_broken", broken_meta_card(broken_meta::all_broken)},
      {"broken_index", broken_index_card({3, 5}, {4})},
  };
}

}  // namespace test_support
