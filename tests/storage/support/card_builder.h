// Cards for tests, made with the writer: a formatted store in memory,
// recorded clusters with recognisable segment data, and the reader's view of
// a card in one record so that two cards can be compared.
#ifndef TESTS_STORAGE_SUPPORT_CARD_BUILDER_H
#define TESTS_STORAGE_SUPPORT_CARD_BUILDER_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "storage/smss.h"
#include "tests/storage/support/mem_card.h"

namespace test_support {

struct card_geometry {
  uint32_t sector_size = 512;
  uint32_t cluster_size = 64 * 1024;
  uint32_t clusters = 6;  // boot and reserved cluster included
  uint64_t bytes() const { return static_cast<uint64_t>(cluster_size) * clusters; }
};

// A zeroed card of g's size, formatted.
void format_card(mem_card &card, const card_geometry &g);

// Data of segment sid of cluster cid: a pattern that differs per segment.
std::vector<uint8_t> seg_data(uint32_t cid, uint32_t sid, uint32_t len);
// Descriptor of the segment that starts at start_ms and lasts dur_ms.
smss_seg_info seg_desc(uint32_t sid, uint64_t start_ms, uint32_t dur_ms);
smss_owner_info owner_of(uint8_t n);

// Appends segment sid of cluster cid (seg_desc and seg_data) to writer w.
int32_t append(smss_dev *dev, smss_hdl *w, uint32_t cid, uint32_t sid, uint32_t len);

// Claims cluster cid (on a device open on a formatted card) for owner n and
// appends segments of the given lengths; seal closes it for recording.
// Returns the first failing code, or 0. Segment k starts at 1000000 +
// 10000 x k ms and lasts 5000 ms.
int32_t record(smss_dev *dev, uint32_t cid, uint8_t owner, const std::vector<uint32_t> &lens, bool seal);
// The same on a device of its own, created on ctrl and destroyed again.
int32_t record_card(const smss_ctrl &ctrl, uint32_t cid, const std::vector<uint32_t> &lens, bool seal);

// The data of segment sid of reader r: a seek, then reads until one gives
// 0 bytes. *ret is the first failing code, or 0; *seek_sid the sid the
// seek landed on.
std::vector<uint8_t> read_segment(smss_dev *dev, smss_hdl *r, uint32_t sid, int32_t *ret,
                                  uint32_t *seek_sid = nullptr);

// Everything the reader makes of a card, as text: store information, each
// listed cluster and each listed segment with a checksum of its data.
// Failing steps show up as their codes, which are also added to *codes
// when it is given.
std::string card_view(const smss_ctrl &ctrl, std::vector<int32_t> *codes = nullptr);

// The segments a card view lists, one line each, named with their cluster
// and owner; the line ends with the checksum of the segment's data.
std::set<std::string> view_segments(const std::string &view);

}  // namespace test_support

#endif  // TESTS_STORAGE_SUPPORT_CARD_BUILDER_H
