// Every sector of a three-camera card damaged in turn, zeroed and
// unreadable: the reader loses only the segments whose data lie in the
// sector, and what it writes loses nothing once the sector reads again.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/card_scenarios.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::card_geometry;
using test_support::mem_card;

// Whether the data of the segment a view line names lie in [a, b).
bool data_in(const std::string &seg, uint64_t cluster_size, uint64_t a, uint64_t b) {
  unsigned cid = 0, sid = 0, seek = 0, pos = 0, len = 0;
  if (sscanf(seg.c_str(), "cluster %u", &cid) != 1) return false;
  const size_t at = seg.find("  seg ");
  if (at == std::string::npos ||
      sscanf(seg.c_str() + at, "  seg sid %u seek-sid %u pos %u len %u", &sid, &seek, &pos, &len) != 4) {
    return false;
  }
  const uint64_t start = cid * cluster_size + pos + 512;
  return start < b && a < start + len;
}

struct figures {
  uint64_t sectors = 0;
  uint64_t segments_lost = 0;       // whose own data were not damaged
  uint64_t segments_data_hit = 0;   // whose data lay in the sector
  uint64_t sectors_repaired = 0;    // loads that wrote to the card
};

TEST(CardSweep, EverySectorZeroedOrUnreadableCostsOnlyItsOwnData) {
  const std::vector<uint8_t> image = test_support::cameras_card();
  const card_geometry geo;
  const uint64_t ss = geo.sector_size;
  mem_card clean(image);
  test_support::card_view(clean.ctrl(0, 0, 4));
  const std::set<std::string> want = test_support::view_segments(test_support::card_view(clean.ctrl(0, 0, 4)));
  ASSERT_EQ(want.size(), 3 * test_support::k_scenario_lens.size());
  figures zeroed, unreadable;
  for (uint64_t sector = 2; sector < image.size() / ss; ++sector) {
    SCOPED_TRACE(testing::Message() << "sector " << sector);
    std::set<std::string> got[2];
    for (int u = 0; u < 2; ++u) {
      figures &f = u != 0 ? unreadable : zeroed;
      std::vector<uint8_t> damaged = image;
      if (u == 0) std::fill(damaged.begin() + sector * ss, damaged.begin() + (sector + 1) * ss, 0);
      mem_card card(damaged);
      if (u != 0) card.unreadable(sector * ss, ss);
      const smss_ctrl c = card.ctrl(0, 0, 4);
      card.reset_counts();
      got[u] = test_support::view_segments(test_support::card_view(c));
      ++f.sectors;
      if (card.writes() != 0) ++f.sectors_repaired;
      for (const std::string &seg : want) {
        if (data_in(seg, geo.cluster_size, sector * ss, (sector + 1) * ss)) {
          ++f.segments_data_hit;
          continue;
        }
        if (got[u].count(seg) == 0) {
          ++f.segments_lost;
          ADD_FAILURE() << (u != 0 ? "unreadable" : "zeroed") << ": lost " << seg;
        }
      }
      if (u == 0) continue;
      // The sector reads again: whatever was written, every segment is there.
      card.clear_faults();
      const std::set<std::string> after = test_support::view_segments(test_support::card_view(c));
      for (const std::string &seg : want) EXPECT_EQ(after.count(seg), 1u) << "after the repair: " << seg;
      EXPECT_EQ(card.live_allocs(), 0);
    }
    EXPECT_EQ(got[1], got[0]) << "an unreadable sector reads as a zeroed one";
  }
  for (int u = 0; u < 2; ++u) {
    const figures &f = u != 0 ? unreadable : zeroed;
    printf("sweep %s: %" PRIu64 " sectors, %" PRIu64 " segments lost beyond their data, %" PRIu64
           " segment data hit, %" PRIu64 " loads repaired the card\n",
           u != 0 ? "unreadable" : "zeroed", f.sectors, f.segments_lost, f.segments_data_hit, f.sectors_repaired);
  }
}

}  // namespace
