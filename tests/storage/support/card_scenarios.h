// Cards as a recorder or a failing card leaves them, for the repair tests.
// All have the default card_geometry; the damage is in cluster 2 unless
// said otherwise.
#ifndef TESTS_STORAGE_SUPPORT_CARD_SCENARIOS_H
#define TESTS_STORAGE_SUPPORT_CARD_SCENARIOS_H

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Segment lengths recorded into the damaged clusters.
extern const std::vector<uint32_t> k_scenario_lens;

// Flips one byte, which breaks the checksum of the record around it.
void break_byte(std::vector<uint8_t> &image, uint64_t pos);

// The stat says 3 segments, the index holds 5 (the recorder stopped after
// writing two more index entries).
std::vector<uint8_t> stale_stat_card();
// The index holds 2 entries, the card 3 segment metas (stopped after the
// third segment's meta).
std::vector<uint8_t> missing_entry_card();

enum class broken_meta { free, in_use, other_contents, all_broken, first_seg_meta, seg_metas };
// Cluster 2's meta is broken, and with it:
//   free:           the info entry, on a formatted card (stat says empty);
//   in_use:         nothing else, 3 segments recorded, still open;
//   other_contents: nothing else; the cluster was claimed anew over earlier
//                   contents whose first segment meta is still there;
//   all_broken:     the stat and the first segment meta;
//   first_seg_meta: the first segment meta; 3 segments recorded, still
//                   open, so the owner is found through the index;
//   seg_metas:      every segment meta; 3 segments recorded, still open,
//                   their index entries sound.
std::vector<uint8_t> broken_meta_card(broken_meta kind);

// Cluster offset of segment sid's meta in the damaged cluster of
// broken_meta_card (segments of 700, 800 and 900 bytes).
uint64_t broken_meta_seg_pos(uint32_t sid);

// Three cameras: cluster 2 (owner 2, sealed), 3 and 4 (owners 3 and 4,
// still open) with k_scenario_lens each; cluster 5 free.
std::vector<uint8_t> cameras_card();

// Cluster 2 holds 2 segments and its stat says so; beyond them lies a
// segment meta of the same contents whose data run to the cluster's end,
// over the slot its index entry would take.
std::vector<uint8_t> data_over_index_card();

// Cluster 2 holds 3 segments of whole 512-byte blocks (stat says 3, still
// open, the same data size a rebuild counts); the first segment
// meta and index entry 2 are broken, and entry 1 is one of earlier
// contents (another sequence byte, position 0).
std::vector<uint8_t> stale_entry_card();

// Cluster 3 sealed with 2 segments; its info entry claims 0x7fffffff.
std::vector<uint8_t> huge_count_card();

// Cluster 3 sealed with 8 segments of 300 bytes; the index entries listed
// are broken, and so are the segment metas listed.
std::vector<uint8_t> broken_index_card(const std::vector<uint32_t> &entries, const std::vector<uint32_t> &metas);

struct card_scenario {
  std::string name;
  std::vector<uint8_t> image;
};
// Every card above that the reader repairs on loading.
std::vector<card_scenario> repair_scenarios();

}  // namespace test_support

#endif  // TESTS_STORAGE_SUPPORT_CARD_SCENARIOS_H
