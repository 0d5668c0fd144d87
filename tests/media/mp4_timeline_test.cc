// Players present every sample when the camera recorded it: real H.264 and
// AAC go through the writer with card time stamps, and ffprobe's packet
// times of both streams must equal those stamps relative to the file's
// first sample. A stream copy by ffmpeg must not warn.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mp4_lib.h"
#include "tests/media/mp4_test_samples.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using mp4_test::bytes;
using test_support::packet;
using test_support::probe_packets;

// One video picture or audio frame with its card time stamp.
struct stamped {
  uint32_t ts;
  size_t unit;  // index into the stream
};

struct timeline_case {
  const char *name;
  std::vector<stamped> video;
  std::vector<stamped> audio;
};

// Pictures [from, to) of the stream at 40 ms steps from start (with the
// odd millisecond a camera's clock adds), audio frames at 64 ms steps.
void add_video(std::vector<stamped> *v, size_t from, size_t to, uint32_t start) {
  for (size_t i = from; i < to; ++i) v->push_back({start + static_cast<uint32_t>(40 * (i - from) + (i % 7 == 3)), i});
}
void add_audio(std::vector<stamped> *a, size_t count, uint32_t start) {
  for (size_t i = 0; i < count; ++i) a->push_back({start + static_cast<uint32_t>(64 * i), i});
}

class Mp4Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const std::string h264_path = dir_.path() + "/in.h264";
    const std::string aac_path = dir_.path() + "/in.aac";
    // A key frame every 50 pictures (2 s).
    ASSERT_TRUE(test_support::make_h264(h264_path, 10, 320, 240, 25));
    ASSERT_TRUE(test_support::make_adts(aac_path, 10, 16000, 1));
    video_ = test_support::split_annexb(test_support::read_file(h264_path));
    audio_ = test_support::split_adts(test_support::read_file(aac_path));
    ASSERT_EQ(250u, video_.units.size());
    ASSERT_GE(audio_.frames.size(), 150u);
  }

  test_support::temp_dir dir_;
  test_support::h264_stream video_;
  test_support::adts_stream audio_;
};

TEST_F(Mp4Timeline, PacketTimesAreTheCardTimeStamps) {
  std::vector<timeline_case> cases(4);
  cases[0].name = "continuous";
  add_video(&cases[0].video, 0, 250, 0);
  add_audio(&cases[0].audio, 156, 0);
  cases[1].name = "20 s gap inside the file";
  add_video(&cases[1].video, 0, 125, 0);
  add_video(&cases[1].video, 125, 250, 25000);
  add_audio(&cases[1].audio, 78, 0);
  add_audio(&cases[1].audio, 78, 25000);
  cases[2].name = "audio before the first key frame";
  add_video(&cases[2].video, 35, 250, 0);  // pictures 35 to 49 precede the key frame 50
  add_audio(&cases[2].audio, 140, 0);
  cases[3].name = "video before audio";
  add_video(&cases[3].video, 0, 250, 0);
  add_audio(&cases[3].audio, 140, 1000);

  for (const timeline_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.path() + "/out.mp4";
    std::filesystem::remove(out);
    mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
    ASSERT_NE(nullptr, f);
    mp4_test::h264_record h264(video_.sps, video_.pps);
    const uint8_t cfg0 = static_cast<uint8_t>((audio_.object_type << 3) | (audio_.sr_idx >> 1));
    const uint8_t cfg1 = static_cast<uint8_t>(((audio_.sr_idx & 1) << 7) | (audio_.channels << 3));
    mp4_test::aac_record aac(bytes{cfg0, cfg1});
    mp4_track *v = mp4_test::video_track(f, h264);
    mp4_track *a = mp4_test::audio_track(f, aac);
    // Records in card order, as the export hands them over.
    size_t vi = 0;
    size_t ai = 0;
    while (vi < c.video.size() || ai < c.audio.size()) {
      if (vi < c.video.size() && (ai == c.audio.size() || c.video[vi].ts <= c.audio[ai].ts)) {
        const test_support::access_unit &au = video_.units[c.video[vi].unit];
        ASSERT_EQ(0, mp4_test::write(v, au.data, c.video[vi].ts, au.key));
        ++vi;
      } else {
        ASSERT_EQ(0, mp4_test::write(a, audio_.frames[c.audio[ai].unit % audio_.frames.size()], c.audio[ai].ts));
        ++ai;
      }
    }
    ASSERT_EQ(0, mp4_file_destroy(f));

    // What the writer keeps: video from its first key frame on.
    std::vector<uint32_t> want[2];
    for (const stamped &s : c.video) {
      if (!want[0].empty() || video_.units[s.unit].key) want[0].push_back(s.ts);
    }
    for (const stamped &s : c.audio) want[1].push_back(s.ts);
    const uint32_t origin = std::min(want[0].front(), want[1].front());

    const std::vector<packet> packets = probe_packets(out);
    std::vector<packet> got[2];
    for (const packet &p : packets) {
      ASSERT_TRUE(p.stream == 0 || p.stream == 1);
      got[p.stream].push_back(p);
    }
    for (int s = 0; s < 2; ++s) {
      SCOPED_TRACE(s == 0 ? "video" : "audio");
      ASSERT_EQ(want[s].size(), got[s].size());
      for (size_t i = 0; i < got[s].size(); ++i) {
        EXPECT_NEAR(long(want[s][i] - origin), got[s][i].pts_ms, 1) << "packet " << i;
        EXPECT_GT(got[s][i].duration_ms, 0) << "packet " << i;
        if (i != 0) {
          EXPECT_GT(got[s][i].dts_ms, got[s][i - 1].dts_ms) << "packet " << i;
        }
      }
    }

    const test_support::command_result copy = test_support::run_command(
        "ffmpeg -v warning -y -i " + test_support::shell_quote(out) + " -c copy " +
        test_support::shell_quote(dir_.path() + "/copy.mp4"));
    EXPECT_EQ(0, copy.status);
    EXPECT_EQ("", copy.output);
  }
}

TEST_F(Mp4Timeline, FileWithoutKeyFrameIsReadAsAudioOnly) {
  const std::string out = dir_.path() + "/audio.mp4";
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  mp4_test::h264_record h264(video_.sps, video_.pps);
  mp4_test::aac_record aac(bytes{0x14, 0x08});
  mp4_track *v = mp4_test::video_track(f, h264);
  mp4_track *a = mp4_test::audio_track(f, aac);
  for (size_t i = 0; i < 40; ++i) {
    ASSERT_EQ(0, mp4_test::write(v, video_.units[1 + i].data, static_cast<uint32_t>(40 * i), false));
    ASSERT_EQ(0, mp4_test::write(a, audio_.frames[i], static_cast<uint32_t>(64 * i)));
  }
  ASSERT_EQ(0, mp4_file_destroy(f));
  const test_support::probe_result p = test_support::ffprobe_streams(out);
  ASSERT_EQ(0, p.status) << p.output;
  ASSERT_EQ(1u, p.streams.size()) << p.output;
  EXPECT_EQ("audio", p.streams[0].at("codec_type"));
  EXPECT_EQ("40", p.streams[0].at("nb_frames"));
  EXPECT_NEAR(40 * 0.064, std::stod(p.streams[0].at("duration")), 0.001);
  const test_support::command_result d = test_support::ffmpeg_decode(out);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ("", d.output);
}

}  // namespace
