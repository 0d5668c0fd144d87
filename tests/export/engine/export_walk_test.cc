// One segment's records, damaged in place and walked in pieces of several
// sizes: the walk takes every record whose header is intact, skips the
// broken stretch up to the next good header, and counts what it skipped.
#include <cstring>
#include <string>
#include <vector>

#include "export/engine/mcard_out.h"
#include "export/engine/mcard_walk.h"
#include "tests/export/export_fixture.h"
#include "tests/support/segment_pieces.h"

namespace export_test {
namespace {

struct record_span {
  uint64_t off, len;
  bool video;
};

std::vector<record_span> spans_of(const testcard::bytes &data) {
  std::vector<record_span> out;
  for (uint64_t off = 0; off < data.size();) {
    const uint64_t payload = (uint64_t{data[off + 4]} << 24) | (data[off + 5] << 16) | (data[off + 6] << 8) | data[off + 7];
    const uint64_t len = data[off + 16] * 4ull + payload;
    out.push_back({off, len, memcmp(&data[off], "462h", 4) == 0});
    off += len;
  }
  return out;
}

// The walk's own counts, as the export's segment loop reads them.
struct walked {
  uint32_t records = 0;
  uint32_t ranges = 0;
  uint64_t skipped = 0;
  bool tail_lost = false;
};

class SegmentWalk : public ExportTest {
 protected:
  walked walk(const testcard::bytes &data, uint64_t start_ms, uint32_t piece) {
    mcard_result result{};
    mcard_out out;
    EXPECT_EQ(mcard__out_open(&out, out_, &result), 0);
    mcard_recording rec;
    mcard_rec_init(&rec, &out, kSerialA, 0);
    smss_seg_info seg{};
    seg.start_time = start_ms;
    seg.end_time = start_ms + 10000;
    mcard_rec_begin(&rec, seg, 7, 0, 0, 0);
    mcard_walker w;
    mcard__walk_begin(&w, &rec, nullptr, nullptr);
    test_support::segment_pieces p{data.data(), data.size(), piece};
    std::vector<uint8_t> buf(piece);
    mcard_walk_status st = MCARD_WALK_DONE;
    for (uint32_t got = 1; st == MCARD_WALK_DONE && got != 0;) {
      test_support::next_segment_piece(&p, buf.data(), piece, &got);
      st = got != 0 ? mcard__walk_piece(&w, buf.data(), got) : mcard__walk_end(&w);
    }
    EXPECT_EQ(st, MCARD_WALK_DONE);
    mcard_rec_end(&rec, !w.tail_lost);
    mcard_rec_finish(&rec);
    mcard__out_close(&out);
    return walked{w.records, w.ranges_skipped, w.bytes_skipped, w.tail_lost};
  }
};

TEST_F(SegmentWalk, SkipsOnlyTheBrokenStretchAndCountsIt) {
  const testcard::media &m = small_media();
  const testcard::bytes clean = m.segment(kT0, 10000);
  const std::vector<record_span> spans = spans_of(clean);
  ASSERT_GT(spans.size(), 40u);
  const record_span &mid = spans[spans.size() / 2];
  struct row {
    const char *name;
    uint64_t at;
    testcard::bytes bytes;  // written over the segment there
  };
  const std::vector<row> rows = {
      {"undamaged", 0, {}},
      {"first record's size", 4, {0xff}},
      {"a time stamp 2^20 ms off", mid.off + 11, {static_cast<uint8_t>(clean[mid.off + 11] ^ 0x10)}},
      {"a video record's first NAL header", spans[0].off + 24, {0x80}},
      {"512 zero bytes across records", mid.off + mid.len - 100, testcard::bytes(512, 0)},
      {"zeros to the end", spans[spans.size() - 3].off, testcard::bytes(clean.size() - spans[spans.size() - 3].off, 0)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    testcard::bytes data = clean;
    std::copy(r.bytes.begin(), r.bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(r.at));
    // Lost: the records whose header (with a video record's first NAL
    // header) was damaged; the walk skips exactly their bytes.
    walked want;
    bool in_run = false;
    for (const record_span &s : spans) {
      const uint64_t head = testcard::kRecordHeader + (s.video ? 5 : 0);
      const bool hit = !r.bytes.empty() && s.off < r.at + r.bytes.size() && r.at < s.off + head;
      if (hit) {
        want.skipped += s.len;
        if (!in_run) ++want.ranges;
      } else {
        ++want.records;
      }
      in_run = hit;
    }
    want.tail_lost = in_run;
    for (uint32_t piece : {1u << 20, 997u, 64u}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece);
      const walked got = walk(data, kT0, piece);
      EXPECT_EQ(got.records, want.records);
      EXPECT_EQ(got.ranges, want.ranges);
      EXPECT_EQ(got.skipped, want.skipped);
      EXPECT_EQ(got.tail_lost, want.tail_lost);
    }
  }
}

}  // namespace
}  // namespace export_test
