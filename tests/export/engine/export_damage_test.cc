// A damaged card, exported read-only and then normally: the packets lost
// are exactly those whose bytes were damaged, and what the export writes
// onto the card loses nothing for the next export.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kCluster = 1u << 20;
constexpr uint32_t kSegmentMs = 5000;
constexpr int kSegments = 6;

// Key frames padded so that two segments fill a 1 MiB cluster: the
// recording takes three clusters, the last one still open.
const testcard::media &padded_media() {
  static const testcard::media m(frames(5, 5, 80000));
  return m;
}

// One packet: stream (0 video, 1 audio), time in the file, size.
using packet = std::tuple<int, long, long>;

std::vector<packet> packets_of(const std::string &path) {
  const test_support::command_result r = test_support::run_command(
      "ffprobe -v error -show_entries packet=stream_index,pts_time,size -of csv=p=0 " + test_support::shell_quote(path));
  std::vector<packet> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    int stream = 0;
    double pts = 0;
    long size = 0;
    // The clock's subtitles, last, hold no record of the card.
    if (sscanf(line.c_str(), "%d,%lf,%ld", &stream, &pts, &size) == 3 && stream < 2) {
      out.emplace_back(stream, std::lround(pts * 1000.0), size);
    }
  }
  return out;
}

// A record of the recording and where its bytes lie in the card image.
struct record_at {
  bool video;
  uint64_t ts;
  uint64_t pos;  // in the image
  uint64_t len;  // header and payload
  uint32_t payload;
};

uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::vector<uint8_t> read_image(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_at(const std::string &path, uint64_t pos, const std::vector<uint8_t> &bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(pos));
  f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_at(const std::string &path, uint64_t pos, uint64_t len) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(pos));
  std::vector<uint8_t> out(len);
  f.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(len));
  return out;
}

class DamagedCard : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    ASSERT_TRUE(padded_media().ok()) << padded_media().error();
  }

  std::string fresh_card() {
    std::vector<testcard::segment_spec> segments;
    add_recording(&segments, padded_media(), kT0, kSegmentMs, kSegments);
    testcard::card_spec card = card_of({camera_cluster(kCameraA, 1, std::move(segments))});
    card.cluster_size = kCluster;
    return make_card("card.img", card);
  }

  // Every record of the recording, found in the image by its bytes.
  std::vector<record_at> records(const std::string &path) {
    const std::vector<uint8_t> img = read_image(path);
    std::vector<record_at> out;
    for (int k = 0; k < kSegments; ++k) {
      const testcard::bytes data = padded_media().segment(kT0 + static_cast<uint64_t>(k) * kSegmentMs, kSegmentMs);
      const auto it = std::search(img.begin(), img.end(), data.begin(), data.begin() + 64);
      EXPECT_NE(it, img.end()) << "segment " << k;
      if (it == img.end()) return out;
      const uint64_t base = static_cast<uint64_t>(it - img.begin());
      for (uint64_t off = 0; off < data.size();) {
        const uint32_t payload = static_cast<uint32_t>(be(&data[off + 4], 4));
        const uint64_t len = data[off + 16] * 4ull + payload;
        out.push_back({memcmp(&data[off], "462h", 4) == 0, be(&data[off + 8], 6), base + off, len, payload});
        off += len;
      }
    }
    return out;
  }

  // The packets of the one file an export of the card gives.
  std::vector<packet> export_packets(bool read_only) {
    std::filesystem::remove_all(out_);
    os_volume_set_read_only(read_only ? 1 : 0);
    const mcard_result r = run_job();
    os_volume_set_read_only(0);
    last_ = r;
    EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
    const std::vector<std::string> files = tree();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::vector<packet>() : packets_of(out_path(files[0]));
  }

  mcard_result last_{};
};

TEST_F(DamagedCard, LosesOnlyThePacketsWhoseBytesWereDamaged) {
  const std::string path = fresh_card();
  use_cards({path});
  const std::vector<record_at> recs = records(path);
  ASSERT_EQ(recs.size(), static_cast<size_t>(kSegments) * (25 + 79));
  const std::vector<packet> clean = export_packets(false);
  ASSERT_EQ(clean.size(), recs.size()) << "every record is a packet";
  const uint64_t open_cluster = recs.back().pos / kCluster * kCluster;
  const uint64_t cluster1 = recs[recs.size() / 2].pos / kCluster * kCluster;
  // A record in the middle of the recording, and its segment.
  const size_t mid = recs.size() / 2 + 7;

  struct row {
    const char *name;
    uint64_t pos;
    std::vector<uint8_t> bytes;  // written over the card there
  };
  const std::vector<row> rows = {
      // Head, stat and segment 0's meta of the open cluster.
      {"open cluster's first three sectors zeroed", open_cluster, std::vector<uint8_t>(3 * kSector, 0)},
      // One flash page: head, stat, meta and the start of the data.
      {"open cluster's first 4 KiB zeroed", open_cluster, std::vector<uint8_t>(4096, 0)},
      {"a closed cluster's first 4 KiB zeroed", cluster1, std::vector<uint8_t>(4096, 0)},
      {"one bit of a record's size", recs[mid].pos + 5, {static_cast<uint8_t>(read_at(path, recs[mid].pos + 5, 1)[0] ^ 0x10)}},
      // From inside one record over the next one's header.
      {"512 zero bytes inside a segment", recs[mid].pos + recs[mid].len - 100, std::vector<uint8_t>(512, 0)},
      {"one bit of a time stamp (2^20 ms)", recs[mid].pos + 11,
       {static_cast<uint8_t>(read_at(path, recs[mid].pos + 11, 1)[0] ^ 0x10)}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const std::string card = fresh_card();
    write_at(card, r.pos, r.bytes);
    // Lost: the records whose header (with a video record's first NAL
    // header) was damaged. Damage inside a payload alone cannot be told:
    // such a record keeps its place and size.
    std::set<std::pair<int, long>> lost;
    const uint64_t base_ts = recs.front().ts;
    for (const record_at &x : recs) {
      const uint64_t head = testcard::kRecordHeader + (x.video ? 5 : 0);
      if (x.pos < r.pos + r.bytes.size() && r.pos < x.pos + head) {
        lost.insert({x.video ? 0 : 1, static_cast<long>(x.ts - base_ts)});
      }
    }
    std::vector<packet> want;
    for (const packet &p : clean) {
      if (lost.count({std::get<0>(p), std::get<1>(p)}) == 0) want.push_back(p);
    }
    // Damage to segment data needs no repair: one export shows it.
    const std::vector<bool> passes =
        r.pos % kCluster == 0 ? std::vector<bool>{true, false, false} : std::vector<bool>{false};
    for (bool read_only : passes) {
      SCOPED_TRACE(read_only ? "read-only" : "normal");
      // A lost sound frame's place is filled with silence: a packet at its
      // time that is not the card's.
      std::vector<packet> got;
      for (const packet &p : export_packets(read_only)) {
        if (std::get<0>(p) == 1 && lost.count({1, std::get<1>(p)}) != 0) continue;
        got.push_back(p);
      }
      EXPECT_EQ(got.size(), want.size());
      EXPECT_EQ(got, want);
      if (!lost.empty()) {
        EXPECT_GT(last_.bytes_lost, 0u);
      }
    }
  }
}

// A card whose header cannot be read, and a partial image of a card (cut
// below the smallest card size, every cluster in use intact): every
// recording is exported, the card is named with what happened, and not one
// byte of it is written.
TEST_F(DamagedCard, DamagedHeaderAndPartialImageAreReadWithoutWriting) {
  const struct {
    const char *name;
    bool zero_header;
    uint64_t cut;  // 0: the whole image
    const char *note;
  } cases[] = {
      {"header zeroed", true, 0, "the card's header is damaged; recordings were found by scanning"},
      {"cut at 300 MiB", false, 300ull << 20, "read as far as it goes"},
      {"header zeroed and cut", true, 300ull << 20, "the card's header is damaged; recordings were found by scanning"},
  };
  std::vector<packet> clean;
  {
    use_cards({fresh_card()});
    clean = export_packets(false);
    ASSERT_FALSE(clean.empty());
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string card = fresh_card();
    if (c.zero_header) write_at(card, 0, std::vector<uint8_t>(2 * kSector, 0));
    if (c.cut != 0) std::filesystem::resize_file(card, c.cut);
    const uint64_t before = digest(card);
    use_cards({card});
    EXPECT_EQ(export_packets(false), clean);
    EXPECT_NE(last_.cards_note.find(c.note), std::string::npos) << last_.cards_note;
    EXPECT_EQ(last_.clusters_repaired, 0u);
    EXPECT_EQ(digest(card), before) << "the card is not written";
  }
  // Below the floor, a card without a store is still no camera card.
  const std::string stick = dir_.path() + "/stick.img";
  { std::ofstream f(stick, std::ios::binary); }
  std::filesystem::resize_file(stick, 64ull << 20);
  use_cards({stick});
  const mcard_result r = run_job();
  EXPECT_EQ(r.outcome, MCARD_OUTCOME_NO_CARD);
  EXPECT_NE(r.cards_note.find("too small"), std::string::npos) << r.cards_note;
}

}  // namespace
}  // namespace export_test
