// Sound with picture across gaps: recordings joined into one file, and a
// recording whose sound or picture comes up late. The card's frames keep
// their times; silence fills where the card has no sound, and players see
// one continuous audio track.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/export/export_fixture.h"

namespace export_test {
namespace {

constexpr long kFrameMs = 64;     // an AAC frame at 16000 Hz
constexpr long kPictureMs = 200;  // small_media: 5 pictures a second

struct gap_case {
  const char *name;
  uint32_t pause_ms;       // between two recordings of one file; 0: one recording
  uint32_t late_audio_ms;  // of the (first) recording
  uint32_t late_video_ms;
};

const gap_case kCases[] = {
    {"joined_20s", 20000, 0, 0},
    {"joined_30s", 30000, 0, 0},
    {"late_audio", 0, 500, 0},
    {"late_video", 0, 0, 300},
};

constexpr uint32_t kLength = 3000;

// The box of that type among the children in [at, end), or {end, end}.
struct span {
  size_t at, end;
};
span child(const std::vector<uint8_t> &f, span in, const char *type) {
  for (size_t at = in.at; at + 8 <= in.end;) {
    const size_t size = (size_t{f[at]} << 24) | (size_t{f[at + 1]} << 16) | (size_t{f[at + 2]} << 8) | f[at + 3];
    if (size < 8 || at + size > in.end) break;
    if (memcmp(&f[at + 4], type, 4) == 0) return {at + 8, at + size};
    at += size;
  }
  return {in.end, in.end};
}

// Whether the track of that handler ("soun", "vide") has an edit list.
bool has_edit_list(const std::vector<uint8_t> &f, const char *handler) {
  const span moov = child(f, {0, f.size()}, "moov");
  for (size_t at = moov.at; at + 8 <= moov.end;) {
    const span trak = child(f, {at, moov.end}, "trak");
    if (trak.at == moov.end) break;
    const span hdlr = child(f, child(f, trak, "mdia"), "hdlr");
    if (hdlr.end - hdlr.at >= 12 && memcmp(&f[hdlr.at + 8], handler, 4) == 0)
      return child(f, trak, "edts").at != trak.end;
    at = trak.end;
  }
  ADD_FAILURE() << "no " << handler << " track";
  return false;
}

class GapPlayers : public ExportTest, public ::testing::WithParamInterface<gap_case> {};

TEST_P(GapPlayers, SoundRunsOnWithThePicture) {
  const gap_case &c = GetParam();
  const testcard::media &m = small_media();
  std::vector<testcard::segment_spec> segments(c.pause_ms != 0 ? 2 : 1);
  std::vector<long> card_audio;
  std::vector<long> card_video;
  uint64_t start = kT0;
  for (testcard::segment_spec &s : segments) {
    s.start_ms = start;
    s.duration_ms = kLength;
    const uint32_t late_a = &s == &segments[0] ? c.late_audio_ms : 0;
    const uint32_t late_v = &s == &segments[0] ? c.late_video_ms : 0;
    s.data = m.segment(start, kLength, 0, late_a, late_v);
    for (long t = late_a; t < long(kLength); t += kFrameMs) card_audio.push_back(long(start - kT0) + t);
    for (long t = late_v; t < long(kLength); t += kPictureMs) card_video.push_back(long(start - kT0) + t);
    start += kLength + c.pause_ms;
  }
  use_camera_a(std::move(segments));
  run_export();
  const std::vector<std::string> files = tree();
  ASSERT_EQ(files.size(), 1u);
  const std::string file = out_path(files[0]);

  std::vector<long> audio;
  std::vector<long> audio_end;
  std::vector<long> video;
  const std::vector<std::map<std::string, std::string>> streams = test_support::ffprobe_streams(file).streams;
  ASSERT_EQ(streams.size(), 3u);  // the clock's subtitles last
  const int video_stream = streams[0].at("codec_type") == "video" ? 0 : 1;
  for (const test_support::packet &p : test_support::probe_packets(file)) {
    if (p.stream == 2) continue;
    if (p.stream == video_stream) {
      video.push_back(p.pts_ms);
    } else {
      audio.push_back(p.pts_ms);
      audio_end.push_back(p.pts_ms + p.duration_ms);
      EXPECT_LE(p.duration_ms, kFrameMs) << "audio packet at " << p.pts_ms;
    }
  }
  // Every frame of the card at its time; the picture as the card has it.
  EXPECT_EQ(video, card_video);
  EXPECT_TRUE(std::includes(audio.begin(), audio.end(), card_audio.begin(), card_audio.end()));
  // Sound from the file's start.
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front(), 0);

  // The file is dated by its last record.
  EXPECT_EQ(mtime_ms(file), int64_t(kT0) + std::max(card_audio.back(), card_video.back()));

  // Sound starts at the origin; a late picture waits behind its empty edit.
  const std::vector<uint8_t> bytes = test_support::read_file(file);
  EXPECT_FALSE(has_edit_list(bytes, "soun"));
  EXPECT_EQ(has_edit_list(bytes, "vide"), c.late_video_ms != 0);

  // Decoded, every frame of the track plays: from the file's start to the
  // track's end, within a frame.
  const std::string pcm = out_path("sound.raw");
  const test_support::command_result d = test_support::run_command(
      "ffmpeg -v error -y -i " + test_support::shell_quote(file) + " -map 0:a -f s16le -ac 1 -ar 16000 " +
      test_support::shell_quote(pcm));
  ASSERT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(d.output, "");
  const long decoded_ms = long(test_support::read_file(pcm).size() / 2 / 16);
  EXPECT_NEAR(decoded_ms, audio_end.back(), kFrameMs);

  // mpv, where it is installed, plays it without resetting its clock or
  // losing sync (four times real time keeps the run short). A time-stamp
  // fault is the file's; a desync alone can be a starved machine, so that
  // one must show twice.
  if (test_support::run_command("mpv --version").status != 0) return;
  const std::string play_cmd =
      "mpv --no-config --vo=null --ao=null --speed=4 --msg-level=all=v " + test_support::shell_quote(file);
  test_support::command_result play = test_support::run_command(play_cmd);
  if (play.output.find("desynchronisation") != std::string::npos) play = test_support::run_command(play_cmd);
  EXPECT_EQ(play.status, 0) << play.output;
  for (const char *bad : {"timestamp reset", "Invalid audio PTS", "desynchronisation"})
    EXPECT_EQ(play.output.find(bad), std::string::npos) << bad << "\n" << play.output;
}

INSTANTIATE_TEST_SUITE_P(Files, GapPlayers, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<gap_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace export_test
