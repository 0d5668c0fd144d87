// Exported files play every picture and sound frame at the time the camera
// stamped it: ffprobe's packet times of both streams against the card.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

using RecordingTimeline = ExportTest;

// A recording that begins two pictures before a key frame (its audio
// starts at once), then, 20 s later, a second segment in the same file.
TEST_F(RecordingTimeline, PacketTimesAreTheCardTimeStamps) {
  const testcard::media &m = small_media();  // 5 pictures a second, a key frame each second
  const uint32_t length = 10000;
  const uint64_t second = kT0 + length + 20000;
  std::vector<testcard::segment_spec> segments(2);
  segments[0].start_ms = kT0;
  segments[0].duration_ms = length;
  segments[0].data = m.segment(kT0, length, 3);
  segments[1].start_ms = second;
  segments[1].duration_ms = length;
  segments[1].data = m.segment(second, length);
  use_camera_a(std::move(segments));
  run_export();
  const std::string file = std::string(kSerialA) + "/video/2024-03-05/2024-03-05_070809_20sec.mp4";
  ASSERT_EQ(tree(), (std::vector<std::string>{file}));

  // What the card holds, in ms from the file's first record: video from the
  // first key frame (picture 5), audio every 64 ms.
  std::vector<long> want[2];
  for (uint64_t start : {kT0, second}) {
    for (uint32_t v = start == kT0 ? 5 : 0; v * 200 < length; ++v) want[0].push_back(long(start - kT0 + v * 200));
    for (uint32_t a = 0; a * 64 < length; ++a) want[1].push_back(long(start - kT0 + a * 64));
  }
  std::vector<long> got[2];
  std::vector<long> durations;
  for (const test_support::packet &p : test_support::probe_packets(out_path(file))) {
    ASSERT_TRUE(p.stream == 0 || p.stream == 1 || p.stream == 2);
    if (p.stream == 2) continue;  // the clock's subtitles
    // The video track is made at the first key frame, after the audio's.
    got[1 - p.stream].push_back(p.pts_ms);
    durations.push_back(p.duration_ms);
  }
  EXPECT_EQ(got[0], want[0]);
  // Silence fills the pause between them.
  EXPECT_TRUE(std::includes(got[1].begin(), got[1].end(), want[1].begin(), want[1].end()));
  const long pause = long(second - kT0) - (length - 1) / 64 * 64;  // from the first's last frame
  EXPECT_EQ(got[1].size(), want[1].size() + size_t((pause + 63) / 64 - 1));
  EXPECT_GT(*std::min_element(durations.begin(), durations.end()), 0);

  const test_support::command_result copy = test_support::run_command(
      "ffmpeg -v warning -y -i " + test_support::shell_quote(out_path(file)) + " -c copy " +
      test_support::shell_quote(out_path("copy.mp4")));
  EXPECT_EQ(copy.status, 0);
  EXPECT_EQ(copy.output, "");
}

}  // namespace
}  // namespace export_test
