// Snapshots of the segments a camera marked.
#include <string>
#include <vector>

#include "export/mcard_progress.h"
#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

using SnapshotExport = ExportTest;

TEST_F(SnapshotExport, MarkedSegmentsGiveAJpegOfTheFirstFrame) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> segments;
  // The segments start at 07:08:09 and 07:08:19, and each gives a JPEG named by its own start.
  add_recording(&segments, m, kT0, 10000, 2, 0x08);         // two marked
  // Starts at 07:08:29, where the marked pair ends: it gives no JPEG but joins the same video, so
  // 3 times 10 s make the 30sec file.
  add_recording(&segments, m, kT0 + 20000, 10000, 1, 0x00);  // not marked
  // 86400000 ms is 24 hours, so the time of day repeats and only the date folder keeps the two
  // 07_08_09.jpg files apart.
  add_recording(&segments, m, kT0 + 86400000, 10000, 1, 0x08);  // the next day
  use_camera_a(std::move(segments));
  run_export();
  const std::string serial = kSerialA;
  EXPECT_EQ(tree(), (std::vector<std::string>{serial + "/snapshot/2024-03-05/07_08_09.jpg",
                                              serial + "/snapshot/2024-03-05/07_08_19.jpg",
                                              serial + "/snapshot/2024-03-06/07_08_09.jpg",
                                              serial + "/video/2024-03-05/2024-03-05_070809_30sec.mp4",
                                              serial + "/video/2024-03-06/2024-03-06_070809_10sec.mp4"}));
  const test_support::probe_result p = test_support::ffprobe_streams(out_path(serial + "/snapshot/2024-03-05/07_08_09.jpg"));
  ASSERT_EQ(p.streams.size(), 1u) << p.output;
  EXPECT_EQ(p.streams[0].at("codec_name"), "mjpeg");
  EXPECT_EQ(p.streams[0].at("width"), "160");
  EXPECT_EQ(p.streams[0].at("height"), "120");
  const test_support::command_result d = test_support::ffmpeg_decode(out_path(serial + "/snapshot/2024-03-06/07_08_09.jpg"));
  EXPECT_EQ(d.status, 0) << d.output;
  // This looks at the .mp4 files only, which is why the JPEGs are probed and decoded separately
  // above.
  expect_all_playable();
}

// A key frame too large for the snapshot's text form fails the snapshot
// only: the recording is exported whole.
TEST_F(SnapshotExport, OversizedKeyFrameFailsCleanly) {
  // Frame rate and gop are those of small_media(); only the padding of the key frames differs.
  const testcard::media big(frames(5, 5, 400000));
  ASSERT_TRUE(big.ok()) << big.error();
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, big, kT0, 2000, 1, 0x08);
  use_camera_a(std::move(segments));
  run_export();
  // The whole tree is compared, so a partly written JPEG left behind would fail here just as a
  // missing video would.
  EXPECT_EQ(tree(), (std::vector<std::string>{std::string(kSerialA) + "/video/2024-03-05/2024-03-05_070809_2sec.mp4"}));
  expect_all_playable();
  mcard_progress p{};
  mcard_progress_get(&p);
  EXPECT_EQ(p.snapshots_written, 0u);
  EXPECT_EQ(p.snapshots_failed, 1u);
}

}  // namespace
}  // namespace export_test
