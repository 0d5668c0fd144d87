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

enum class broken_meta { free, in_use, other_contents, all_broken };
// Cluster 2's meta is broken, and with it:
//   free:           the info entry, on a formatted card (stat says empty);
//   in_use:         nothing else, 3 segments recorded, still open;
//   other_contents: nothing else; the cluster was claimed anew over earlier
//                   contents whose first segment meta is still there;
//   all_broken:     the stat and the first segment meta.
std::vector<uint8_t> broken_meta_card(broken_meta kind);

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
