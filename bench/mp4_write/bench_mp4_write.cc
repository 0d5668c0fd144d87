// One H.264 + AAC stream into MP4, by our writer and by `ffmpeg -c copy`, in
// the same run. Both start from the same elementary-stream files, so both
// times include reading and parsing them. Prints the best wall time of
// each over the rounds and their ratio (ours / ffmpeg).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "media/audio_aac.h"
#include "media/mp4_lib.h"
#include "tests/support/ffmpeg_tools.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// An index with no positive rate falls back to 16000, which keeps the divisor behind frame_ms
// above zero.
uint32_t sample_rate(int sr_idx) {
  const int32_t rate = mfmt_aac_sample_frequency(static_cast<uint32_t>(sr_idx));
  return rate > 0 ? static_cast<uint32_t>(rate) : 16000;
}

// Streams the inputs through a block buffer and writes each picture and
// frame as it is parsed, as the export engine does with its segments.
bool write_ours(const std::string &h264_path, const std::string &aac_path, const std::string &out) {
  // Each reader holds one parsed unit ahead, so the loop below can compare the next times of both
  // streams. The parameter sets are looked at only after the first next(), and an input without
  // SPS, PPS, picture or frame fails before any output is made.
  test_support::annexb_reader video(test_support::file_source(h264_path));
  test_support::adts_reader audio(test_support::file_source(aac_path));
  test_support::access_unit au;
  std::vector<uint8_t> frame;
  bool have_au = video.next(&au);
  bool have_frame = audio.next(&frame);
  if (!have_au || !have_frame || video.sps.empty() || video.pps.empty()) return false;
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  if (f == nullptr) return false;
  mp4_h264 h264{};
  mp4_h264_add_sps(&h264, mp4_h264_data_new(video.sps.data(), static_cast<uint32_t>(video.sps.size())));
  mp4_h264_add_pps(&h264, mp4_h264_data_new(video.pps.data(), static_cast<uint32_t>(video.pps.size())));
  // Packs the two-byte AAC configuration: five bits of object type, four of rate index, then the
  // channels. Type 2, index 8 and one channel give 2<<3 | 8>>1 = 0x14 and 0<<7 | 1<<3 = 0x08; the
  // lowest bit of the index crosses into the second byte.
  const uint8_t config[2] = {static_cast<uint8_t>((audio.object_type << 3) | (audio.sr_idx >> 1)),
                             static_cast<uint8_t>(((audio.sr_idx & 1) << 7) | (audio.channels << 3))};
  mp4_aac aac{};
  mp4_aac_add(&aac, mp4_aac_data_new(config, 2));
  mp4_track *v = mp4_file_create_track(f, &h264, nullptr, "h264", 4);
  mp4_track *a = mp4_file_create_track(f, nullptr, &aac, "aac", 3);
  // Both configurations are cleared before the tracks are checked, so the failure path has only
  // the file to close.
  mp4_h264_clear(&h264);
  mp4_aac_clear(&aac);
  if (v == nullptr || a == nullptr) {
    mp4_file_destroy(f);
    return false;
  }
  v->check_nal = 1;
  // Whole milliseconds for 1024 samples, rounded down: 64 at 16000 Hz, but 23 instead of 23.2 at
  // 44100 Hz.
  const uint32_t frame_ms = 1024 * 1000 / sample_rate(audio.sr_idx);
  uint32_t vi = 0;
  uint32_t ai = 0;
  bool ok = true;
  while (ok && (have_au || have_frame)) {
    // 40 ms a picture is 25 a second, the rate ffmpeg is given with -r 25.
    const uint32_t vt = vi * 40;
    const uint32_t at = ai * frame_ms;
    // The earlier sample goes first and video wins a tie. With 64 ms frames the order is video 0,
    // audio 0, video 40, audio 64, video 80. Once one stream ends, the other is written out alone.
    if (have_au && (!have_frame || vt <= at)) {
      mp4_sample s{static_cast<uint32_t>(au.data.size()), au.data.data(), au.key ? 1 : 0, vt};
      ok = mp4_file_write_sample(v, &s) == 0;
      ++vi;
      have_au = video.next(&au);
    } else {
      mp4_sample s{static_cast<uint32_t>(frame.size()), frame.data(), 0, at};
      ok = mp4_file_write_sample(a, &s) == 0;
      ++ai;
      have_frame = audio.next(&frame);
    }
  }
  // The destroy call stands first so that it runs even after a failed write; with ok in front, the
  // && would skip it.
  return mp4_file_destroy(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s IN.h264 IN.aac OUT_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string h264_path = argv[1];
  const std::string aac_path = argv[2];
  const std::string dir = argv[3];
  // atoi gives 0 for text that is no number, and max lifts that to one round, so both best times
  // get measured.
  const int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
  const std::string ours = dir + "/ours.mp4";
  const std::string theirs = dir + "/ffmpeg.mp4";
  const std::string ffmpeg = "ffmpeg -v error -y -r 25 -i " + test_support::shell_quote(h264_path) + " -i " +
                             test_support::shell_quote(aac_path) + " -map 0:v -map 1:a -c copy " +
                             test_support::shell_quote(theirs);
  double best_ours = 1e30;
  double best_ffmpeg = 1e30;
  for (int r = 0; r < rounds; ++r) {
    remove(ours.c_str());
    // Writes out what is still dirty from earlier work before the clock starts, so it does not
    // weigh on this run; the same is done before ffmpeg.
    sync();
    auto t0 = clock_type::now();
    if (!write_ours(h264_path, aac_path, ours)) {
      fprintf(stderr, "our writer failed\n");
      return 1;
    }
    best_ours = std::min(best_ours, seconds_since(t0));
    remove(theirs.c_str());
    sync();
    t0 = clock_type::now();
    const test_support::command_result c = test_support::run_command(ffmpeg);
    if (c.status != 0) {
      fprintf(stderr, "ffmpeg failed: %s\n", c.output.c_str());
      return 1;
    }
    best_ffmpeg = std::min(best_ffmpeg, seconds_since(t0));
  }
  // The size is only for the printout; an input that cannot be opened here shows as 0.0 MB.
  FILE *in = fopen(h264_path.c_str(), "rb");
  long size = 0;
  if (in != nullptr) {
    fseek(in, 0, SEEK_END);
    size = ftell(in);
    fclose(in);
  }
  printf("input video            : %.1f MB\n", size / 1e6);
  printf("our writer   (best of %d): %.3f s\n", rounds, best_ours);
  printf("ffmpeg -c copy (best of %d): %.3f s\n", rounds, best_ffmpeg);
  printf("ratio ours/ffmpeg      : %.2f\n", best_ours / best_ffmpeg);
  // Untimed: the file we wrote must read back in ffprobe.
  const test_support::probe_result p = test_support::ffprobe_streams(ours);
  printf("ffprobe of our file    : %s, %zu streams\n", p.status == 0 ? "ok" : "FAILED", p.streams.size());
  remove(ours.c_str());
  remove(theirs.c_str());
  return p.status == 0 && p.streams.size() == 2 ? 0 : 1;
}
