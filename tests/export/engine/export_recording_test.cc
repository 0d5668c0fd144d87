// Recordings to MP4 files: where files split, how they are named, and what
// survives broken records.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "export/engine/mcard_progress.h"

#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

const std::string kVideoDir = std::string(kSerialA) + "/video/2024-03-05/";

using RecordingExport = ExportTest;

TEST_F(RecordingExport, GapsAndLengthSplitFiles) {
  struct recording {
    uint64_t start_ms;
    uint32_t segment_ms;
    int segments;
  };
  struct split_case {
    const char *name;
    std::vector<recording> recordings;
    std::vector<std::string> files;
    double first_seconds;  // length of the first file
  } const cases[] = {
      {"20 s gap: one file",
       {{kT0, kMinute, 10}, {kT0 + 10 * kMinute + 20000, kMinute, 10}},
       {"2024-03-05_070809_20min.mp4"},
       1220},
      {"31 s gap: two files",
       {{kT0, kMinute, 10}, {kT0 + 10 * kMinute + 31000, kMinute, 10}},
       {"2024-03-05_070809_10min.mp4", "2024-03-05_071840_10min.mp4"},
       600},
      {"75 minutes in 5-minute segments",
       {{kT0, 5 * kMinute, 15}},
       {"2024-03-05_070809_30min.mp4", "2024-03-05_073809_30min.mp4", "2024-03-05_080809_15min.mp4"},
       1800},
      {"under a minute", {{kT0, 45000, 1}}, {"2024-03-05_070809_45sec.mp4"}, 45},
      {"starts 5 s before the previous ended",
       {{kT0, kMinute, 2}, {kT0 + 2 * kMinute - 5000, kMinute, 1}},
       {"2024-03-05_070809_2min.mp4", "2024-03-05_071004_1min.mp4"},
       120},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testcard::segment_spec> segments;
    for (const recording &r : c.recordings) add_recording(&segments, lean_media(), r.start_ms, r.segment_ms, r.segments);
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    run_export();
    EXPECT_EQ(tree(), in_dir(kVideoDir, c.files));
    expect_all_playable();
    // A file runs from its first record to its last, gaps included.
    EXPECT_NEAR(duration_of(kVideoDir + c.files[0]), c.first_seconds, 2.0);
  }
}

TEST_F(RecordingExport, SecondExportIntoTheSameFolderGetsCounters) {
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, small_media(), kT0, 20000, 2);
  use_camera_a(std::move(segments));
  run_export();
  run_export();
  run_export();
  EXPECT_EQ(tree(), (std::vector<std::string>{kVideoDir + "2024-03-05_070809_40sec(1).mp4",
                                              kVideoDir + "2024-03-05_070809_40sec(2).mp4",
                                              kVideoDir + "2024-03-05_070809_40sec.mp4"}));
}

// A record declaring 600000 bytes breaks its segment: the file so far is
// kept and named, and the export goes on with the next segment.
TEST_F(RecordingExport, BrokenRecordClosesTheFileAndTheExportGoesOn) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, m, kT0, 10000, 3);
  testcard::segment_spec &broken = segments[1];
  broken.source = nullptr;
  testcard::append_record(broken.data, true, broken.start_ms, true, m.video_frame(0));
  testcard::append_record(broken.data, true, broken.start_ms + 200, false, m.video_frame(1), 600000);
  use_camera_a(std::move(segments));
  run_export();
  EXPECT_EQ(tree(), (std::vector<std::string>{kVideoDir + "2024-03-05_070809_10sec.mp4",
                                              kVideoDir + "2024-03-05_070829_10sec.mp4"}));
  expect_all_playable();
  // The first file ends with the broken segment's good key frame.
  EXPECT_EQ(stream_of(kVideoDir + "2024-03-05_070809_10sec.mp4", "video")["nb_frames"], "51");
  EXPECT_EQ(progress().segments_failed, 1u);
}

// A time stamp that leaves its segment (47 days ahead, or before the
// file's first record) is a broken record: it is skipped, the walk goes on
// with the next record, and the job's result counts it.
TEST_F(RecordingExport, TimeStampOutsideTheSegmentIsBroken) {
  const testcard::media &m = small_media();
  struct stamp_case {
    const char *name;
    uint64_t stamp;  // of the bad record, relative to its segment's start
  } const cases[] = {
      {"47 days ahead", 47ull * 86400000},
      {"before the file", 0ull - 60000},
  };
  for (const stamp_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testcard::segment_spec> segments;
    add_recording(&segments, m, kT0, 10000, 2);
    testcard::segment_spec &broken = segments[1];
    broken.source = nullptr;
    for (int v = 0; v < 10; ++v) {
      testcard::append_record(broken.data, true, broken.start_ms + 200u * v, v == 0, m.video_frame(v));
    }
    testcard::append_record(broken.data, true, broken.start_ms + c.stamp, false, m.video_frame(10));
    testcard::append_record(broken.data, true, broken.start_ms + 2200, false, m.video_frame(11));
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    const mcard_result r = run_job();
    EXPECT_EQ(r.outcome, MCARD_OUTCOME_DONE) << r.reason;
    EXPECT_EQ(r.records_broken, 1u);
    EXPECT_EQ(r.bytes_lost, testcard::kRecordHeader + m.video_frame(10).size());
    // The record after it is found again: the file goes on, with a gap.
    EXPECT_EQ(tree(), (std::vector<std::string>{kVideoDir + "2024-03-05_070809_20sec.mp4"}));
    EXPECT_EQ(stream_of(kVideoDir + "2024-03-05_070809_20sec.mp4", "video")["nb_frames"], "61");
    expect_all_playable();
  }
}

// Records that could never advance the walk (a head of 0 words, no payload)
// end the segment instead of hanging the export.
TEST_F(RecordingExport, RecordShorterThanItsHeadIsBroken) {
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, m, kT0, 10000, 2);
  testcard::segment_spec &broken = segments[1];
  broken.source = nullptr;
  testcard::append_record(broken.data, true, broken.start_ms, true, m.video_frame(0));
  testcard::bytes empty_head(testcard::kRecordHeader, 0);
  broken.data.insert(broken.data.end(), empty_head.begin(), empty_head.end());
  use_camera_a(std::move(segments));
  run_export();
  EXPECT_EQ(tree(), (std::vector<std::string>{kVideoDir + "2024-03-05_070809_10sec.mp4"}));
  expect_all_playable();
}

// A file whose first segment breaks is named after what it holds, not
// after the file before it, and no temporary file stays behind.
TEST_F(RecordingExport, BrokenFirstSegmentOfAFile) {
  const testcard::media &m = lean_media();
  struct broken_case {
    const char *name;
    int good_video;  // key frame and following frames before the broken record
    std::vector<std::string> files;
  } const cases[] = {
      {"named by what it holds", 4, {"2024-03-05_070809_30min.mp4", "2024-03-05_073809_3sec.mp4"}},
      // One key frame alone is a picture worth keeping: a video-only file.
      {"a lone key frame", 1, {"2024-03-05_070809_30min.mp4", "2024-03-05_073809_0sec.mp4"}},
  };
  for (const broken_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testcard::segment_spec> segments;
    add_recording(&segments, m, kT0, 5 * kMinute, 7);
    testcard::segment_spec &broken = segments[6];
    broken.source = nullptr;
    for (int v = 0; v < c.good_video; ++v) {
      testcard::append_record(broken.data, true, broken.start_ms + 1000u * v, v == 0, m.video_frame(v));
      if (c.good_video > 1) testcard::append_record(broken.data, false, broken.start_ms + 1000u * v, false, m.audio_frame(v));
    }
    testcard::append_record(broken.data, true, broken.start_ms + 5000, false, m.video_frame(1), 600000);
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    run_export();
    EXPECT_EQ(tree(), in_dir(kVideoDir, c.files));
    if (c.good_video > 1) {
      expect_all_playable();
      continue;
    }
    const std::string lone = kVideoDir + c.files[1];
    EXPECT_EQ(stream_of(lone, "video")["nb_frames"], "1");
    EXPECT_TRUE(stream_of(lone, "audio").empty());
    EXPECT_EQ(test_support::ffmpeg_decode(out_path(lone)).output, "");
  }
}

// Segments larger than the 3 MiB segment buffer come in pieces, with
// records cut between them; every record reaches the file.
TEST_F(RecordingExport, SegmentLargerThanTheBufferIsExportedWhole) {
  const testcard::media big(frames(5, 5, 320000));
  ASSERT_TRUE(big.ok()) << big.error();
  std::vector<testcard::segment_spec> segments;
  add_recording(&segments, big, kT0, 20000, 1);
  ASSERT_GT(big.segment(kT0, 20000).size(), 6u << 20);  // three pieces
  use_camera_a(std::move(segments));
  run_export();
  ASSERT_EQ(tree(), (std::vector<std::string>{kVideoDir + "2024-03-05_070809_20sec.mp4"}));
  EXPECT_EQ(stream_of(kVideoDir + "2024-03-05_070809_20sec.mp4", "video")["nb_frames"], "100");
  EXPECT_EQ(stream_of(kVideoDir + "2024-03-05_070809_20sec.mp4", "audio")["nb_frames"], "313");
  expect_all_playable();
}

// A stop asked for during the export finishes the file being written to
// its planned end (the recording's last segment), named as at any close; a
// stop at once keeps no file cut short. Neither leaves a temporary file.
TEST_F(RecordingExport, StopFinishesTheFileBeingWrittenToItsEnd) {
  for (const int level : {MCARD_CANCEL_AFTER_FILE, MCARD_CANCEL_NOW}) {
    std::vector<testcard::segment_spec> segments;
    for (int r = 0; r < 12; ++r) add_recording(&segments, small_media(), kT0 + r * 2 * kMinute, 20000, 3);
    std::filesystem::remove_all(out_);
    use_camera_a(std::move(segments));
    progress_ = std::make_unique<mcard_job_progress>();
    std::thread job([this] { run_export(); });
    wait_for_segments(4);  // the second file holds one of its three segments
    progress_->cancel(level);
    job.join();
    EXPECT_EQ(progress().state, MCARD_STATE_CANCELLED);
    const std::vector<std::string> files = tree();
    EXPECT_GE(files.size(), level == MCARD_CANCEL_NOW ? 1u : 2u) << level;
    EXPECT_LT(files.size(), 12u);
    for (const std::string &f : files) {
      // kVideoDir + 2024-03-05_HHMMSS_1min.mp4: each recording whole.
      unsigned hms = 0;
      int end = 0;
      const std::string name = f.substr(kVideoDir.size());
      EXPECT_EQ(f.compare(0, kVideoDir.size(), kVideoDir), 0) << f;
      EXPECT_EQ(sscanf(name.c_str(), "2024-03-05_%6u_1min.mp4%n", &hms, &end), 1) << f;
      EXPECT_EQ(static_cast<size_t>(end), name.size()) << f;
    }
    expect_all_playable();
  }
}

// A cancel belongs to its job: one asked before a job starts stops that
// job at once, and the next job, with its own record, runs whole.
TEST_F(RecordingExport, ACancelStopsOnlyItsOwnJob) {
  std::vector<testcard::segment_spec> segments;
  for (int r = 0; r < 2; ++r) add_recording(&segments, small_media(), kT0 + r * 2 * kMinute, 4000, 1);
  use_camera_a(std::move(segments));
  mcard_job_progress stopped, next;
  stopped.cancel(MCARD_CANCEL_NOW);
  mcard_job job;
  job.folder = out_;
  job.progress = &stopped;
  mcard_result r{};
  EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_CANCELLED);
  EXPECT_TRUE(tree().empty());
  job.progress = &next;
  EXPECT_EQ(mcard_export(job, &r), MCARD_OUTCOME_DONE) << r.reason;
  EXPECT_EQ(tree().size(), 2u);
  EXPECT_EQ(next.get().state, MCARD_STATE_DONE);
  EXPECT_EQ(next.get().files_written, 2u);
  EXPECT_EQ(stopped.get().state, MCARD_STATE_CANCELLED);
  EXPECT_EQ(stopped.get().files_written, 0u);
}

// Video waits for its first key frame; audio before it is kept.
TEST_F(RecordingExport, AudioBeforeTheFirstKeyFrameIsKept) {
  const testcard::media &m = small_media();
  testcard::segment_spec s;
  s.start_ms = kT0;
  s.duration_ms = 4000;
  s.data = m.segment(kT0, 4000, 2);  // begins with frames 2 to 4 of a group
  use_camera_a({s});
  run_export();
  ASSERT_EQ(tree(), (std::vector<std::string>{kVideoDir + "2024-03-05_070809_4sec.mp4"}));
  expect_all_playable();
  // 20 frames in 4 s at 5 fps, 2 left out, 3 before the first key frame.
  EXPECT_EQ(stream_of(kVideoDir + "2024-03-05_070809_4sec.mp4", "video")["nb_frames"], "15");
  EXPECT_EQ(stream_of(kVideoDir + "2024-03-05_070809_4sec.mp4", "audio")["nb_frames"], "63");  // every 64 ms from 0
}

// Cameras that frame their AAC with ADTS headers and those that store raw
// frames both give MP4 samples without headers, with the right config.
TEST_F(RecordingExport, AudioIsStoredWithoutAdtsHeaders) {
  testcard::media_options o;
  o.adts = false;
  const testcard::media raw(o);
  ASSERT_TRUE(raw.ok()) << raw.error();
  for (const testcard::media *m : {&small_media(), &raw}) {
    SCOPED_TRACE(m->options().adts ? "ADTS" : "raw");
    std::vector<testcard::segment_spec> segments;
    add_recording(&segments, *m, kT0, 10000, 1);
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    run_export();
    const std::string file = out_path(kVideoDir + "2024-03-05_070809_10sec.mp4");
    std::map<std::string, std::string> audio = stream_of(kVideoDir + "2024-03-05_070809_10sec.mp4", "audio");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "16000");
    EXPECT_EQ(audio["channels"], "1");
    const std::string packets = dir_.path() + "/audio.bin";
    ASSERT_EQ(test_support::run_command("ffmpeg -v error -y -i " + test_support::shell_quote(file) +
                                        " -map 0:a -c copy -f data " + test_support::shell_quote(packets))
                  .status,
              0);
    const std::vector<uint8_t> bytes = test_support::read_file(packets);
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_FALSE(bytes[0] == 0xff && (bytes[1] & 0xf0) == 0xf0) << "first sample starts with an ADTS header";
    expect_all_playable();
  }
}

}  // namespace
}  // namespace export_test
