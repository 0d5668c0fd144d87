// Snapshots of the segments a camera marked.
#include <filesystem>
#include <string>
#include <vector>

#include "export/engine/mcard_progress.h"
#include "export/record/mcard_verify.h"
#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

using SnapshotExport = ExportTest;

TEST_F(SnapshotExport, MarkedSegmentsGiveAJpegOfTheFirstFrame) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, m, kT0, 10000, 2, 0x08);         // two marked
  add_recording(&segments, m, kT0 + 20000, 10000, 1, 0x00);  // not marked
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
  expect_all_playable();
}

// Key frames too large for a 512 KiB text buffer give their snapshot: a
// small picture padded to 400000 bytes, and a detailed 1920x1080 one.
TEST_F(SnapshotExport, LargeKeyFramesGiveTheirSnapshot) {
  testcard::media_options hd = frames(5, 5);
  hd.width = 1920;
  hd.height = 1080;
  hd.qp = 26;  // about 450 KB a key frame
  struct large_case {
    const char *name;
    testcard::media_options options;
    const char *width;
  };
  for (const large_case &c : {large_case{"400000-byte key frame", frames(5, 5, 400000), "160"},
                              large_case{"detailed 1920x1080", hd, "1920"}}) {
    SCOPED_TRACE(c.name);
    const testcard::media m(c.options);
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_GT(m.video_frame(0).size(), 393216u);
    std::vector<testcard::segment_spec> segments;
    add_recording(&segments, m, kT0, 2000, 1, 0x08);
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    progress_ = std::make_unique<mcard_job_progress>();
    run_export();
    const std::string jpg = std::string(kSerialA) + "/snapshot/2024-03-05/07_08_09.jpg";
    EXPECT_EQ(tree(), (std::vector<std::string>{jpg, std::string(kSerialA) + "/video/2024-03-05/2024-03-05_070809_2sec.mp4"}));
    const mcard_progress p = progress();
    EXPECT_EQ(p.snapshots_written, 1u);
    EXPECT_EQ(p.snapshots_failed, 0u);
    const test_support::probe_result probe = test_support::ffprobe_streams(out_path(jpg));
    ASSERT_EQ(probe.streams.size(), 1u) << probe.output;
    EXPECT_EQ(probe.streams[0].at("width"), c.width);
    EXPECT_EQ(test_support::ffmpeg_decode(out_path(jpg)).output, "");
    expect_all_playable();
  }
}

// A marked segment's snapshot is its first picture a decoder can start
// from, wherever the sound records fall, and carries that picture's time
// (in its EXIF block and as the file's time); one without such a picture
// is counted and recorded as missing.
TEST_F(SnapshotExport, SnapshotComesFromTheFirstKeyFrame) {
  setenv("TZ", "Europe/Berlin", 1);  // UTC+1 in March
  tzset();
  const testcard::media &m = small_media();  // a key frame each second
  struct snapshot_case {
    const char *name;
    uint32_t late_video_ms;
    int skip_video;  // pictures left out at the start: 5 leave the segment without a key frame
    bool made;
  };
  for (const snapshot_case &c : {snapshot_case{"video first", 0, 0, true}, snapshot_case{"audio first", 300, 0, true},
                                 snapshot_case{"no key frame", 0, 1, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<testcard::segment_spec> segments(1);
    segments[0].start_ms = kT0;
    segments[0].duration_ms = 1000;
    segments[0].trigger = 0x08;
    segments[0].data = m.segment(kT0, 1000, c.skip_video, 0, c.late_video_ms);
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    const mcard_result r = run_job();
    const std::string jpg = std::string(kSerialA) + "/snapshot/2024-03-05/08_08_09.jpg";
    EXPECT_EQ(r.snapshots_written, c.made ? 1u : 0u);
    EXPECT_EQ(r.snapshots_failed, c.made ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(out_path(jpg)), c.made);

    std::vector<mcard_verify_file> listed;
    mcard_verify_report v;
    ASSERT_EQ(mcard_verify(
                  out_,
                  [](void *ctx, const mcard_verify_file &f) {
                    static_cast<std::vector<mcard_verify_file> *>(ctx)->push_back(f);
                  },
                  &listed, &v),
              0);
    EXPECT_EQ(v.not_made, c.made ? 0u : 1u);
    EXPECT_EQ(v.ok, v.checked);
    const auto snapshot = std::find_if(listed.begin(), listed.end(),
                                       [&](const mcard_verify_file &f) { return f.name == jpg; });
    ASSERT_NE(snapshot, listed.end());
    EXPECT_EQ(snapshot->state, c.made ? MCARD_VERIFY_OK : MCARD_VERIFY_NOT_MADE);
    if (!c.made) continue;
    const test_support::command_result d = test_support::ffmpeg_decode(out_path(jpg));
    EXPECT_EQ(d.status, 0) << d.output;
    const test_support::command_result exif = test_support::run_command(
        "exiftool -s -s -s -JFIFVersion -DateTimeOriginal -SubSecTimeOriginal -OffsetTimeOriginal -Model "
        "-SerialNumber -Validate " + test_support::shell_quote(out_path(jpg)));
    EXPECT_EQ(exif.status, 0) << exif.output;
    EXPECT_EQ(exif.output, "1.01\n2024:03:05 08:08:09\n" + std::to_string(c.late_video_ms) + (c.late_video_ms ? "" : "00") +
                               "\n+01:00\n" + kSerialA + "\n" + kSerialA + "\nOK\n");
    EXPECT_EQ(mtime_ms(out_path(jpg)), int64_t(kT0 + c.late_video_ms));
  }
}

}  // namespace
}  // namespace export_test
