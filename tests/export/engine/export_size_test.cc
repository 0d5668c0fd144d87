// Files are about as large as their media and header: the header's room is
// planned from the file's samples, so no file carries megabytes of padding,
// and the dry run's sizes are those of the files the export then writes.
// The bound leaves the header (ftyp, moov) out: its sample tables grow with
// the samples, not the bytes, and at 1 frame a second they alone exceed 1 %
// of the media. What is left, the room kept for the header and the boxes
// around the media, is at most 1 % of the media and 64 KiB.
#include <string>
#include <vector>

#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

using SizeExport = ExportTest;

struct size_case {
  const char *name;
  testcard::media_options media;
  uint32_t segment_s;
  // Recordings: start (seconds after kT0) and segments.
  std::vector<std::pair<uint32_t, int>> recordings;
};

TEST_F(SizeExport, FilesCarryLittlePaddingAndTheDryRunKnowsTheirSize) {
  testcard::media_options card_default;  // 160x120 at 10 fps, as mkcard makes
  testcard::media_options busy = frames(25, 50);
  busy.width = 320;
  busy.height = 240;
  busy.qp = 26;
  const size_case cases[] = {
      {"10 fps, two recordings 20 s apart in one file, one more later", card_default, 60, {{0, 2}, {140, 1}, {900, 3}}},
      {"25 fps 320x240, one recording", busy, 20, {{0, 6}}},
      {"5 fps", frames(5, 5), 60, {{0, 2}}},
      {"1 fps, three recordings 20 s apart in one file", frames(1, 2), 100, {{0, 2}, {220, 2}, {440, 2}}},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.name);
    const testcard::media m(c.media);
    ASSERT_TRUE(m.ok()) << m.error();
    std::vector<testcard::segment_spec> segments;
    for (const auto &r : c.recordings) add_recording(&segments, m, kT0 + uint64_t{r.first} * 1000, c.segment_s * 1000, r.second);
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    mcard_job job;
    job.folder = out_;
    mcard_preview plan;
    ASSERT_EQ(MCARD_OUTCOME_DONE, mcard_export_preview(job, &plan));
    run_export();
    ASSERT_FALSE(plan.files.empty());
    for (const mcard_preview_file &f : plan.files) {
      SCOPED_TRACE(f.name);
      const std::string path = out_path(f.name);
      const auto boxes = test_support::top_level_boxes(path);
      ASSERT_EQ(5u, boxes.size());
      ASSERT_EQ("skip", boxes[2].first);
      ASSERT_EQ("mdat", boxes[4].first);
      const uint64_t size = std::filesystem::file_size(path);
      const uint64_t media = size - boxes[4].second - 8;
      const uint64_t header = boxes[2].second;
      EXPECT_LE(size, media + header + media / 100 + 65536) << "media " << media << ", header " << header;
      // The planned room held the header: it was not relocated.
      EXPECT_GT(boxes[3].second, boxes[2].second + 8);
      const double off = (static_cast<double>(f.bytes) - static_cast<double>(size)) / static_cast<double>(size);
      EXPECT_LE(std::abs(off), 0.02) << "planned " << f.bytes << ", written " << size;
    }
    expect_all_playable();
  }
}

}  // namespace
}  // namespace export_test
