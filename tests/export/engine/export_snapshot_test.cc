// Snapshots of the segments a camera marked.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "export/engine/mcard_progress.h"
#include "export/record/mcard_verify.h"
#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

using SnapshotExport = ExportTest;

// The files folder's record lists, checked against the disk into *v.
std::vector<mcard_verify_file> verify(const std::string &folder, mcard_verify_report *v) {
  std::vector<mcard_verify_file> listed;
  EXPECT_EQ(mcard_verify(
                folder,
                [](void *ctx, const mcard_verify_file &f) {
                  static_cast<std::vector<mcard_verify_file> *>(ctx)->push_back(f);
                },
                &listed, v),
            0);
  return listed;
}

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

    mcard_verify_report v;
    const std::vector<mcard_verify_file> listed = verify(out_, &v);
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

// Many marked segments, their snapshots made beside the copy: each is
// saved, in both folders, named in the order taken (four in one second
// get "(1)" to "(3)" by their times), and one without a key frame is
// counted and recorded as missing among them.
TEST_F(SnapshotExport, ManyMarkedSegmentsEachGiveTheirSnapshotInOrder) {
  const testcard::media &m = small_media();  // a key frame each second
  std::vector<testcard::segment_spec> segments;
  std::vector<std::string> names;
  std::vector<uint64_t> taken;
  for (int i = 0; i < 12; ++i) {
    testcard::segment_spec seg;
    const bool same_second = i < 4;
    seg.start_ms = same_second ? kT0 + i * 250 : kT0 + (i - 3) * 1000;
    seg.duration_ms = same_second ? 250 : 1000;
    seg.trigger = 0x08;
    const bool no_key_frame = i == 7;
    seg.data = m.segment(seg.start_ms, seg.duration_ms, no_key_frame ? 5 : 0);
    segments.push_back(std::move(seg));
    if (no_key_frame) continue;
    char name[32];
    if (same_second && i > 0) {
      snprintf(name, sizeof name, "07_08_09(%d).jpg", i);
    } else {
      snprintf(name, sizeof name, "07_08_%02d.jpg", static_cast<int>(9 + (same_second ? 0 : i - 3)));
    }
    names.push_back(std::string(kSerialA) + "/snapshot/2024-03-05/" + name);
    taken.push_back(segments.back().start_ms);
  }
  use_camera_a(std::move(segments));
  const std::string copy = dir_.path() + "/copy";
  mcard_job job;
  job.folder = out_;
  job.copy_folder = copy;
  job.progress = progress_.get();
  mcard_result r{};
  ASSERT_EQ(mcard_export(job, &r), MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(r.snapshots_written, 11u);
  EXPECT_EQ(r.snapshots_failed, 1u);
  EXPECT_EQ(progress().snapshots_written, 11u);
  EXPECT_EQ(progress().snapshots_failed, 1u);
  ASSERT_EQ(r.copy.size(), 1u);
  EXPECT_EQ(r.copy[0].snapshots_written, 11u);
  for (const std::string &folder : {out_, copy}) {
    SCOPED_TRACE(folder);
    std::vector<std::string> jpgs;
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
      if (e.path().extension() == ".jpg") jpgs.push_back(std::filesystem::relative(e.path(), folder).string());
    }
    std::sort(jpgs.begin(), jpgs.end());
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(jpgs, want);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(mtime_ms(folder + "/" + names[i]), int64_t(taken[i])) << names[i];
    mcard_verify_report v;
    verify(folder, &v);
    EXPECT_EQ(v.ok, v.checked);
    EXPECT_EQ(v.not_made, 1u);
  }
}

// A stop at once while snapshots are still being made: those handed over
// (of the segments exported) are saved and recorded before the export
// ends; none of a later segment, and nothing counted that is not there.
TEST_F(SnapshotExport, StopWhileSnapshotsArePendingSavesThoseTaken) {
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, small_media(), kT0, 1000, 20, 0x08);
  use_camera_a(std::move(segments));
  mcard_job job;
  job.folder = out_;
  job.progress = progress_.get();
  // The observer runs on the export's thread after each segment: the stop
  // comes right after the second, its snapshot most likely still in work.
  job.observer = [](void *ctx, const mcard_result &so_far) {
    if (so_far.segments_done == 2) static_cast<mcard_job_progress *>(ctx)->cancel(MCARD_CANCEL_NOW);
  };
  job.observer_ctx = progress_.get();
  mcard_result r{};
  EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_CANCELLED);
  const std::string day = std::string(kSerialA) + "/snapshot/2024-03-05/";
  std::vector<std::string> jpgs;
  for (const std::string &f : tree()) {
    EXPECT_EQ(f.find(".mcard-"), std::string::npos) << f;
    if (f.rfind(day, 0) == 0) jpgs.push_back(f);
  }
  EXPECT_EQ(jpgs, (std::vector<std::string>{day + "07_08_09.jpg", day + "07_08_10.jpg"}));
  EXPECT_EQ(r.snapshots_written, 2u);
  EXPECT_EQ(progress().snapshots_written, 2u);
  mcard_verify_report v;
  const std::vector<mcard_verify_file> listed = verify(out_, &v);
  EXPECT_EQ(v.ok, v.checked);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [&](const mcard_verify_file &f) { return f.name.rfind(day, 0) == 0; }),
            2);
}

}  // namespace
}  // namespace export_test
