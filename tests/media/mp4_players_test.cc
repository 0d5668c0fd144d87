// Real players read what we write: real H.264 and AAC made by ffmpeg go
// through the writer, then ffprobe and a full ffmpeg decode check the file.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mp4_lib.h"
#include "media/mp4_bytes.h"
#include "media/mp4_tree.h"
#include "tests/media/mp4_test_samples.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using mp4_test::bytes;

class Mp4Players : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }

  // Real streams: 320x240 at 25 fps and 16 kHz mono AAC.
  void make_streams(int seconds) {
    const std::string h264_path = dir_.path() + "/in.h264";
    const std::string aac_path = dir_.path() + "/in.aac";
    ASSERT_TRUE(test_support::make_h264(h264_path, seconds, 320, 240, 25));
    ASSERT_TRUE(test_support::make_adts(aac_path, seconds, 16000, 1));
    video_ = test_support::split_annexb(test_support::read_file(h264_path));
    audio_ = test_support::split_adts(test_support::read_file(aac_path));
    ASSERT_EQ(size_t(25 * seconds), video_.units.size());
    ASSERT_FALSE(audio_.frames.empty());
    ASSERT_TRUE(video_.units[0].key);
  }

  // The tracks as the export engine makes them, from the streams' own
  // parameter sets and AudioSpecificConfig.
  void open_tracks(mp4_file *f) {
    h264_ = std::make_unique<mp4_test::h264_record>(video_.sps, video_.pps);
    const uint8_t cfg0 = static_cast<uint8_t>((audio_.object_type << 3) | (audio_.sr_idx >> 1));
    const uint8_t cfg1 = static_cast<uint8_t>(((audio_.sr_idx & 1) << 7) | (audio_.channels << 3));
    aac_ = std::make_unique<mp4_test::aac_record>(bytes{cfg0, cfg1});
    v_ = mp4_test::video_track(f, *h264_);
    a_ = mp4_test::audio_track(f, *aac_);
    ASSERT_NE(nullptr, v_);
    ASSERT_NE(nullptr, a_);
  }

  // Writes video and audio interleaved in time order: every video unit and
  // audio_count audio frames, cycling through the stream's frames.
  void write_streams(size_t audio_count) {
    size_t vi = 0;
    size_t ai = 0;
    while (vi < video_.units.size() || ai < audio_count) {
      const uint64_t vt = vi * 40;
      const uint64_t at = ai * 64;
      if (vi < video_.units.size() && (ai >= audio_count || vt <= at)) {
        ASSERT_EQ(0, mp4_test::write(v_, video_.units[vi].data, static_cast<uint32_t>(vt), video_.units[vi].key));
        ++vi;
      } else {
        ASSERT_EQ(0, mp4_test::write(a_, audio_.frames[ai % audio_.frames.size()], static_cast<uint32_t>(at)));
        ++ai;
      }
    }
  }

  static const std::map<std::string, std::string> *stream(const test_support::probe_result &p, const char *kind) {
    for (const auto &s : p.streams) {
      auto it = s.find("codec_type");
      if (it != s.end() && it->second == kind) return &s;
    }
    return nullptr;
  }

  test_support::temp_dir dir_;
  test_support::h264_stream video_;
  test_support::adts_stream audio_;
  std::unique_ptr<mp4_test::h264_record> h264_;
  std::unique_ptr<mp4_test::aac_record> aac_;
  mp4_track *v_ = nullptr;
  mp4_track *a_ = nullptr;
};

TEST_F(Mp4Players, TenSecondsOfRealVideoAndAudioDecode) {
  make_streams(10);
  const std::string out = dir_.path() + "/out.mp4";
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  open_tracks(f);
  write_streams(audio_.frames.size());
  ASSERT_EQ(0, mp4_file_destroy(f));

  const test_support::probe_result p = test_support::ffprobe_streams(out);
  ASSERT_EQ(0, p.status) << p.output;
  ASSERT_EQ(2u, p.streams.size()) << p.output;
  const auto *v = stream(p, "video");
  const auto *a = stream(p, "audio");
  ASSERT_NE(nullptr, v);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("h264", v->at("codec_name"));
  EXPECT_EQ("320", v->at("width"));
  EXPECT_EQ("240", v->at("height"));
  EXPECT_EQ("250", v->at("nb_frames"));
  EXPECT_NEAR(10.0, std::stod(v->at("duration")), 0.1);
  EXPECT_EQ("aac", a->at("codec_name"));
  EXPECT_EQ("16000", a->at("sample_rate"));
  EXPECT_EQ("1", a->at("channels"));
  EXPECT_EQ(std::to_string(audio_.frames.size()), a->at("nb_frames"));
  EXPECT_NEAR(audio_.frames.size() * 0.064, std::stod(a->at("duration")), 0.1);

  const test_support::command_result d = test_support::ffmpeg_decode(out);
  EXPECT_EQ(0, d.status);
  EXPECT_EQ("", d.output);

  const auto boxes = test_support::top_level_boxes(out);
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ("ftyp", boxes[0].first);
  EXPECT_EQ("moov", boxes[1].first);
  EXPECT_EQ("mdat", boxes.back().first);
}

TEST_F(Mp4Players, RelocatedFileStillDecodes) {
  make_streams(2);
  const std::string out = dir_.path() + "/long.mp4";
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  open_tracks(f);
  // Each audio frame costs 8 header bytes: 530000 outgrow the 4 MiB reserve.
  const size_t frames = 530000;
  write_streams(frames);
  ASSERT_EQ(0, mp4_file_destroy(f));

  const auto boxes = test_support::top_level_boxes(out);
  ASSERT_EQ(5u, boxes.size());
  EXPECT_GT(boxes[4].second, 4194296u);
  const test_support::probe_result p = test_support::ffprobe_streams(out);
  ASSERT_EQ(0, p.status) << p.output;
  const auto *a = stream(p, "audio");
  const auto *v = stream(p, "video");
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(std::to_string(frames), a->at("nb_frames"));
  EXPECT_EQ("50", v->at("nb_frames"));
  const test_support::command_result d = test_support::ffmpeg_decode(out);
  EXPECT_EQ(0, d.status) << d.output;
}

// A timed-text track beside video and audio: players list it as a
// subtitle and show each sample's text for its time; an empty sample
// shows nothing. The reader still opens the file.
TEST_F(Mp4Players, TextTrackIsASubtitlePlayersShow) {
  make_streams(3);
  const std::string out = dir_.path() + "/clock.mp4";
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  open_tracks(f);
  write_streams(audio_.frames.size());
  mp4_track *t = mp4_file_create_track(f, nullptr, nullptr, "tx3g", 4);
  ASSERT_NE(nullptr, t);
  const auto cue = [](const std::string &text) {
    bytes b{uint8_t(text.size() >> 8), uint8_t(text.size())};
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  const struct {
    uint32_t at;
    const char *text;
  } cues[] = {{0, "one"}, {1000, ""}, {2000, "three"}};
  for (const auto &c : cues) {
    bytes b = cue(c.text);
    mp4_sample m{uint32_t(b.size()), b.data(), 1, c.at};
    ASSERT_EQ(0, mp4_file_write_sample(t, &m)) << c.text;
  }
  t->end_time_stamp = 2500;
  // Two bytes make an empty text, not a video sample.
  bytes two{0, 0};
  mp4_sample m{2, two.data(), 1, 3000};
  EXPECT_EQ(-3, mp4_file_write_sample(v_, &m));
  ASSERT_EQ(0, mp4_file_destroy(f));

  const test_support::probe_result p = test_support::ffprobe_streams(out);
  ASSERT_EQ(0, p.status) << p.output;
  ASSERT_EQ(3u, p.streams.size()) << p.output;
  EXPECT_EQ("video", p.streams[0].at("codec_type"));
  EXPECT_EQ("audio", p.streams[1].at("codec_type"));
  EXPECT_EQ("subtitle", p.streams[2].at("codec_type"));
  EXPECT_EQ("mov_text", p.streams[2].at("codec_name"));
  EXPECT_EQ("3", p.streams[2].at("nb_frames"));
  const test_support::command_result srt =
      test_support::run_command("ffmpeg -v error -i " + test_support::shell_quote(out) + " -map 0:s -f srt -");
  ASSERT_EQ(0, srt.status) << srt.output;
  EXPECT_NE(std::string::npos, srt.output.find("00:00:00,000 --> 00:00:01,000"));
  EXPECT_NE(std::string::npos, srt.output.find("one"));
  EXPECT_NE(std::string::npos, srt.output.find("00:00:02,000 --> "));
  EXPECT_NE(std::string::npos, srt.output.find("three"));
  EXPECT_EQ(std::string::npos, srt.output.find("00:00:01,000 -->")) << srt.output;
  const test_support::command_result d = test_support::ffmpeg_decode(out);
  EXPECT_EQ(0, d.status) << d.output;

  mp4_file *r = mp4_file_create(out.c_str(), "rb", 2);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1u, r->h264.sps_count);
  EXPECT_EQ(1u, r->aac.count);
  // The text track, last, ends where it was told to.
  const mp4_box *moov = mp4_box_find(r->root, "moov");
  ASSERT_NE(nullptr, moov);
  const mp4_box *text = nullptr;
  mp4_for_each_trak(const_cast<mp4_box *>(moov), [&](mp4_box *trak) {
    text = trak;
    return 0;
  });
  ASSERT_TRUE(text != nullptr && mp4_trak_is_text(text));
  const mp4_box *mdhd = mp4_box_find_path(text, {"mdia", "mdhd"});
  ASSERT_NE(nullptr, mdhd);
  EXPECT_EQ(2500u, mp4_get32(mdhd->data + 12));
  EXPECT_EQ(0, mp4_file_destroy(r));
}

// A reserve planned from the samples leaves the header's padding small and
// changes nothing else: with the default reserve, the planned one and one
// too small (relocated), players see the same packets at the same times
// and the media bytes are the same.
TEST_F(Mp4Players, PlannedReserveChangesOnlyThePadding) {
  make_streams(4);
  const size_t frames = audio_.frames.size();
  const mp4_track_plan plan[] = {{video_.units.size(), video_.units.size(), video_.units.size(), 512},
                                 {frames, 0, frames, 128}};
  const uint64_t planned = mp4_head_size(plan, 2, 0);
  struct reserve_case {
    const char *name;
    uint64_t bytes;  // 0: the writer's default
  };
  const reserve_case cases[] = {{"default.mp4", 0}, {"planned.mp4", planned}, {"small.mp4", 64}};
  std::vector<std::vector<test_support::packet>> packets;
  std::vector<bytes> media;
  for (const reserve_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_.path() + "/" + c.name;
    mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
    ASSERT_NE(nullptr, f);
    if (c.bytes != 0) {
      ASSERT_EQ(0, mp4_file_reserve_head(f, c.bytes));
    }
    open_tracks(f);
    write_streams(frames);
    EXPECT_EQ(-3, mp4_file_reserve_head(f, planned));  // samples are written
    ASSERT_EQ(0, mp4_file_destroy(f));
    const auto boxes = test_support::top_level_boxes(out);
    ASSERT_EQ("mdat", boxes.back().first);
    const bytes all = test_support::read_file(out);
    const uint64_t data_start = boxes.back().second + 8;
    media.emplace_back(all.begin() + static_cast<long>(data_start), all.end());
    // The media start at the reserve, or right behind the header ("skip"
    // then holds nothing) when it outgrew the reserve.
    ASSERT_EQ(5u, boxes.size());
    if (c.bytes == 64) {
      EXPECT_EQ(boxes[2].second + 8, boxes[3].second);
      EXPECT_GT(data_start, uint64_t{64});
    } else {
      EXPECT_EQ(c.bytes != 0 ? planned : uint64_t{4194304}, data_start);
    }
    packets.push_back(test_support::probe_packets(out));
    ASSERT_EQ(video_.units.size() + frames, packets.back().size());
    const test_support::command_result d = test_support::ffmpeg_decode(out);
    EXPECT_EQ(0, d.status) << d.output;
  }
  for (size_t k = 1; k < packets.size(); ++k) {
    EXPECT_EQ(media[0], media[k]) << cases[k].name;
    for (size_t i = 0; i < packets[0].size(); ++i) {
      const test_support::packet &a = packets[0][i];
      const test_support::packet &b = packets[k][i];
      ASSERT_TRUE(a.stream == b.stream && a.pts_ms == b.pts_ms && a.dts_ms == b.dts_ms && a.duration_ms == b.duration_ms)
          << cases[k].name << " packet " << i;
    }
  }
}

}  // namespace
