// Files end at the key frame at or before 30 minutes of played time, also
// inside a segment: the next file starts with that key frame, and no frame
// is lost or doubled on either side.
#include <string>
#include <vector>

#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

using SplitExport = ExportTest;

struct split_case {
  const char *name;
  uint32_t segment_s;  // an hour of recording in segments of this length
  // Packets of each file: pictures (1 a second), sound frames (every 64 ms
  // from each segment's start).
  long video[2];
  long audio[2];
};

TEST_F(SplitExport, SplitsAtTheKeyFrameAtOrBeforeThirtyMinutes) {
  const testcard::media &m = lean_media();  // 1 picture a second, a key frame every 2
  const split_case cases[] = {
      // 30 minutes of sound frames on each side.
      {"one 60-minute segment", 3600, {1800, 1800}, {28125, 28125}},
      // 25 segments and the first 50 s (782 frames) of the 26th, which is
      // cut at its key frame at 30:00; after it the 26th's remaining 312
      // frames (the first 48 ms after the key frame filled with silence),
      // 25 more segments and a last one of 30 s.
      {"70-second segments", 70, {1800, 1800}, {25 * 1094 + 782, 1 + 312 + 25 * 1094 + 469}},
  };
  for (const split_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testcard::segment_spec> segments;
    for (uint32_t done = 0; done < 3600; done += c.segment_s) {
      const uint32_t length = std::min(c.segment_s, 3600 - done);
      add_recording(&segments, m, kT0 + uint64_t{done} * 1000, length * 1000, 1);
    }
    use_camera_a(std::move(segments));
    std::filesystem::remove_all(out_);
    const std::string dir = std::string(kSerialA) + "/video/2024-03-05/";
    const std::vector<std::string> files = in_dir(dir, {"2024-03-05_070809_30min.mp4", "2024-03-05_073809_30min.mp4"});
    // The plan (a dry run) names the files the export writes.
    mcard_job job;
    job.folder = out_;
    mcard_preview plan;
    mcard_export_preview(job, &plan);
    std::string planned;
    for (const mcard_preview_file &f : plan.files) planned += f.name + "\n";
    EXPECT_EQ(planned, files[0] + "\n" + files[1] + "\n");
    run_export();
    ASSERT_EQ(tree(), files);
    for (int f = 0; f < 2; ++f) {
      SCOPED_TRACE(files[f]);
      long video = 0, audio = 0, first_video = -1, last_video = -1;
      bool first_key = false;
      const test_support::command_result r = test_support::run_command(
          "ffprobe -v error -show_entries packet=codec_type,pts_time,flags -of csv=p=0 " +
          test_support::shell_quote(out_path(files[f])));
      ASSERT_EQ(r.status, 0) << r.output;
      std::istringstream in(r.output);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("subtitle,", 0) == 0) continue;  // the clock
        if (line.rfind("audio,", 0) == 0) {
          ++audio;
          continue;
        }
        const long pts = std::lround(std::stod(line.substr(6)) * 1000);
        if (video++ == 0) {
          first_video = pts;
          first_key = line.find(",K") != std::string::npos;
        }
        last_video = pts;
      }
      EXPECT_EQ(video, c.video[f]);
      EXPECT_EQ(audio, c.audio[f]);
      // Each file starts with a key frame at its origin; the first holds
      // the pictures up to 29:59.
      EXPECT_EQ(first_video, 0);
      EXPECT_TRUE(first_key);
      EXPECT_EQ(last_video, 1799000);
    }
  }
}

}  // namespace
}  // namespace export_test
