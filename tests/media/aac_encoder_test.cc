/*
 * Runs the maace encoder through its function table and judges the result by decoding it with the
 * ffmpeg tool. Generated PCM goes in frame by frame, the ADTS frames are collected in a file, and
 * the decoded samples are checked for length and for pitch or silence. Other tests cover the
 * stream configuration, refused arguments and the state kept between calls. An encoder comes from
 * create, takes any number of encode calls and ends with destroy, after which it must be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media/aac_silence.h"
#include "media/maace.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

const double k_pi = 3.14159265358979323846;

// The export engine's stream: 16 kbit/s, mono, 16000 Hz, 1024 samples, ADTS.
const maace_desc k_camera_desc = {16, 1, 16000, 1024, 1};

// Makes one frame of interleaved little-endian 16-bit PCM with the same tone in each channel.
// first_sample is the position in the whole stream, so the phase runs on from frame to frame;
// restarting at zero would put a click at each border. A mono frame of 1024 samples takes 2048
// bytes.
std::vector<uint8_t> sine_frame(const maace_desc &desc, double hz, uint64_t first_sample) {
  std::vector<uint8_t> pcm(desc.frame_samples * desc.channels * 2);
  for (uint32_t i = 0; i < desc.frame_samples; ++i) {
    double t = static_cast<double>(first_sample + i) / desc.sample_rate;
    auto v = static_cast<int16_t>(12000.0 * std::sin(2.0 * k_pi * hz * t));
    for (uint32_t c = 0; c < desc.channels; ++c) {
      size_t at = (static_cast<size_t>(i) * desc.channels + c) * 2;
      pcm[at] = static_cast<uint8_t>(v & 0xff);
      pcm[at + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
    }
  }
  return pcm;
}

// Decodes an ADTS file with the ffmpeg tool to mono 16-bit samples at the
// stream's own rate.
std::vector<int16_t> decode_with_ffmpeg(const std::string &path, const std::string &raw_path) {
  using test_support::shell_quote;
  // Mixing down to one channel makes the sample count equal the length per channel, whatever the
  // stream has. A failed run gives an empty result, which the callers' length checks then report.
  if (test_support::run_command("ffmpeg -loglevel error -y -i " + shell_quote(path) +
                                " -ac 1 -f s16le " + shell_quote(raw_path))
          .status != 0) {
    return {};
  }
  std::vector<uint8_t> bytes = test_support::read_file(raw_path);
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Strongest frequency (10 Hz steps) in a window taken from the middle.
double dominant_hz(const std::vector<int16_t> &samples, uint32_t rate) {
  const size_t n = 4000;
  // Needs at least 4000 samples, or the unsigned subtraction wraps; the sine test asserts the
  // decoded length first. The middle window also keeps clear of the encoder's start and end.
  const size_t start = samples.size() / 2 - n / 2;
  double best_hz = 0, best_power = -1;
  for (double hz = 50; hz < rate / 2.0; hz += 10) {
    // This is the Goertzel recurrence: it measures the power at one frequency from the last two
    // states, with no full transform. For 1000 Hz at 16000 Hz, w is 2cos(pi/8), about 1.848.
    double w = 2.0 * std::cos(2.0 * k_pi * hz / rate), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
      double s0 = samples[start + i] + w * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - w * s1 * s2;
    if (power > best_power) {
      best_power = power;
      best_hz = hz;
    }
  }
  return best_hz;
}

TEST(Maace, InitFillsTheCodecInterface) {
  maace_codec codec{};
  ASSERT_EQ(maace_init(&codec), 0);
  // The explicit length compares four characters without relying on a zero byte after them.
  EXPECT_EQ(std::string(codec.magic, 4), "maec");
  EXPECT_EQ(codec.name_len, 5u);
  EXPECT_STREQ(codec.name, "maace");
  EXPECT_NE(codec.create, nullptr);
  EXPECT_NE(codec.encode, nullptr);
  EXPECT_NE(codec.destroy, nullptr);
  EXPECT_EQ(maace_init(nullptr), -1);
}

TEST(Maace, CreateGivesTheStreamConfig) {
  maace_codec codec{};
  ASSERT_EQ(maace_init(&codec), 0);
  maace_info info{};
  maace_encoder *encoder = codec.create(&k_camera_desc, &info);
  ASSERT_NE(encoder, nullptr);
  ASSERT_EQ(info.config_len, 2u);
  // These two bytes are object type 2, rate index 8 (16000 Hz) and one channel, the configuration
  // an MP4 track would carry for this stream.
  EXPECT_EQ(info.config[0], 0x14);
  EXPECT_EQ(info.config[1], 0x08);
  EXPECT_EQ(codec.destroy(encoder), 0);

  struct row {
    const char *name;
    maace_desc desc;
  };
  const row refused[] = {
      {"no bit rate", {0, 1, 16000, 1024, 1}},
      {"no channels", {16, 0, 16000, 1024, 1}},
      {"no sample rate", {16, 1, 0, 1024, 1}},
      {"no frame samples", {16, 1, 16000, 0, 1}},
      {"more channels than the encoder has", {64, 6, 48000, 1024, 1}},
  };
  for (const row &r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(codec.create(&r.desc, &info), nullptr);
  }
  EXPECT_EQ(codec.create(nullptr, &info), nullptr);
  EXPECT_EQ(codec.create(&k_camera_desc, nullptr), nullptr);
}

TEST(Maace, EncodesASineThatDecodesBack) {
  struct row {
    maace_desc desc;
    double hz;
  };
  const row rows[] = {{k_camera_desc, 1000.0}, {{64, 2, 44100, 1024, 1}, 2500.0}};
  maace_codec codec{};
  ASSERT_EQ(maace_init(&codec), 0);
  test_support::temp_dir dir;
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.desc.sample_rate << " Hz x" << r.desc.channels);
    maace_info info{};
    maace_encoder *encoder = codec.create(&r.desc, &info);
    ASSERT_NE(encoder, nullptr);
    // Integer division drops the last partial frame: 48000 / 1024 gives 46 frames for the mono
    // row, 132300 / 1024 gives 129 for the stereo one.
    const uint32_t frames = 3 * r.desc.sample_rate / r.desc.frame_samples;  // about 3 s
    std::vector<uint8_t> stream;
    // An AAC frame holds at most 6144 bits, or 768 bytes, per channel, and the ADTS header adds 7.
    // That is 775 bytes for mono and 1543 for stereo.
    std::vector<uint8_t> out_bytes(768 * r.desc.channels + 7);
    for (uint32_t f = 0; f < frames; ++f) {
      std::vector<uint8_t> pcm = sine_frame(r.desc, r.hz, uint64_t{f} * r.desc.frame_samples);
      maace_buf in{static_cast<uint32_t>(pcm.size()), pcm.data()};
      // len goes in as the capacity and comes back as the frame's length, so the record is built
      // anew on each pass.
      maace_buf out{static_cast<uint32_t>(out_bytes.size()), out_bytes.data()};
      ASSERT_EQ(codec.encode(encoder, &in, &out), 0) << "frame " << f;
      ASSERT_GT(out.len, 7u);
      // Each frame carries its own ADTS header: sync word and full length.
      EXPECT_EQ(out_bytes[0], 0xFF);
      EXPECT_EQ(out_bytes[1] & 0xF0, 0xF0);
      // The 13-bit length is spread over three bytes: 2 bits, 8 bits, then 3 bits. A 100-byte
      // frame has 0, 12 and 4 there, and 12 * 8 + 4 = 100.
      uint32_t frame_len = ((out_bytes[3] & 3u) << 11) | (out_bytes[4] << 3) | (out_bytes[5] >> 5);
      EXPECT_EQ(frame_len, out.len);
      stream.insert(stream.end(), out_bytes.begin(), out_bytes.begin() + out.len);
    }
    EXPECT_EQ(codec.destroy(encoder), 0);

    std::string path = dir.path() + "/tone.aac";
    {
      // The inner scope closes and flushes the file before ffmpeg opens it.
      std::ofstream file(path, std::ios::binary);
      file.write(reinterpret_cast<const char *>(stream.data()),
                 static_cast<std::streamsize>(stream.size()));
    }
    std::vector<int16_t> samples = decode_with_ffmpeg(path, dir.path() + "/tone.raw");
    double expected = static_cast<double>(frames) * r.desc.frame_samples;
    // Two frames of slack allow for the codec's delay and padding at the ends.
    ASSERT_NEAR(static_cast<double>(samples.size()), expected, 2.0 * r.desc.frame_samples);
    EXPECT_NEAR(dominant_hz(samples, r.desc.sample_rate), r.hz, 20.0);
  }
}

TEST(Maace, EncodeRefusesBadArgumentsAndDeadEncoders) {
  maace_codec codec{};
  ASSERT_EQ(maace_init(&codec), 0);
  maace_info info{};
  maace_encoder *encoder = codec.create(&k_camera_desc, &info);
  ASSERT_NE(encoder, nullptr);
  std::vector<uint8_t> pcm = sine_frame(k_camera_desc, 440.0, 0);
  std::vector<uint8_t> out_bytes(775);
  maace_buf in{static_cast<uint32_t>(pcm.size()), pcm.data()};
  maace_buf out{static_cast<uint32_t>(out_bytes.size()), out_bytes.data()};

  maace_buf empty_in{0, pcm.data()};
  maace_buf empty_out{0, out_bytes.data()};
  EXPECT_EQ(codec.encode(nullptr, &in, &out), -1);
  EXPECT_EQ(codec.encode(encoder, nullptr, &out), -1);
  EXPECT_EQ(codec.encode(encoder, &empty_in, &out), -1);
  EXPECT_EQ(codec.encode(encoder, &in, nullptr), -1);
  EXPECT_EQ(codec.encode(encoder, &in, &empty_out), -1);
  // None of the refused calls may touch the capacity in out.
  EXPECT_EQ(out.len, 775u);

  // A capacity below one full frame could be overrun: no frame.
  maace_buf small_out{774, out_bytes.data()};
  // One byte less than 768 + 7. The result -2 means that no frame came out, as opposed to -1 for
  // bad arguments.
  EXPECT_EQ(codec.encode(encoder, &in, &small_out), -2);
  EXPECT_EQ(small_out.len, 774u);
  // Half a frame of input is kept for the next call, which completes it.
  maace_buf half_in{static_cast<uint32_t>(pcm.size() / 2), pcm.data()};
  EXPECT_EQ(codec.encode(encoder, &half_in, &out), -2);
  maace_buf other_half{static_cast<uint32_t>(pcm.size() / 2), pcm.data() + pcm.size() / 2};
  EXPECT_EQ(codec.encode(encoder, &other_half, &out), 0);

  // A foreign record is not an encoder.
  char foreign[64] = "aace";
  // The pointer is not null, so the refusal has to come from a check of the record itself.
  EXPECT_EQ(codec.encode(reinterpret_cast<maace_encoder *>(foreign), &in, &out), -1);
  EXPECT_EQ(codec.destroy(reinterpret_cast<maace_encoder *>(foreign)), -1);

  ASSERT_EQ(codec.destroy(encoder), 0);
  // The successful encode above replaced len with the frame's length; the capacity is set again
  // because the log check below looks for 775.
  out.len = 775;
  testing::internal::CaptureStdout();
  EXPECT_EQ(codec.encode(encoder, &in, &out), -1);
  EXPECT_EQ(codec.destroy(encoder), -1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("{2048}], out["), std::string::npos) << log;
  EXPECT_NE(log.find("{775}]) failed with invalid param. maace:"), std::string::npos) << log;
  // The search starts at the maace_destroy message, as the encode message ends in the same words
  // and would otherwise satisfy it. If destroy logged nothing, the start is npos and the search
  // fails too.
  EXPECT_NE(log.find("]) failed with invalid param. maace:", log.find("maace_destroy(encoder[")),
            std::string::npos)
      << log;
  EXPECT_EQ(codec.destroy(nullptr), -1);
}

// The frame that fills gaps in a track decodes, in the track's own
// configuration, to silence of one frame's length; a configuration the
// encoder cannot make is refused.
TEST(AacSilence, SilentFrameDecodesToSilenceInItsConfiguration) {
  struct row {
    uint32_t rate, sr_idx, channels;
  };
  test_support::temp_dir dir;
  // The rate goes to the encoder and sr_idx into the ADTS header, so the two must name the same
  // frequency: 8 is 16000 Hz, 4 is 44100 Hz, 11 is 8000 Hz.
  for (const row &r : {row{16000, 8, 1}, row{44100, 4, 2}, row{8000, 11, 1}}) {
    SCOPED_TRACE(testing::Message() << r.rate << " Hz x" << r.channels);
    std::vector<uint8_t> frame;
    ASSERT_EQ(aac_silent_frame(r.rate, r.channels, &frame), 0);
    ASSERT_GT(frame.size(), 4u);
    // 50 frames, each behind an ADTS header of the configuration.
    std::vector<uint8_t> stream;
    // The ADTS length counts its own 7 header bytes as well as the frame.
    const uint32_t len = static_cast<uint32_t>(frame.size()) + 7;
    for (int i = 0; i < 50; ++i) {
      // The second byte, 0xf1, says that no checksum follows, which keeps the header at 7 bytes.
      // The third packs object type minus one, rate index and the top channel bit: for 16000 Hz
      // mono, 0x40 | 0x20 | 0 is 0x60. The low channel bits open the fourth byte, 0x40 for mono.
      const uint8_t head[7] = {0xff, 0xf1, static_cast<uint8_t>((1u << 6) | (r.sr_idx << 2) | (r.channels >> 2)),
                               static_cast<uint8_t>(((r.channels & 3) << 6) | (len >> 11)),
                               static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1f), 0xfc};
      stream.insert(stream.end(), head, head + 7);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const std::string path = dir.path() + "/silence.aac";
    {
      std::ofstream file(path, std::ios::binary);
      file.write(reinterpret_cast<const char *>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    const std::vector<int16_t> samples = decode_with_ffmpeg(path, dir.path() + "/silence.raw");
    // The count is exact here: a gap filled with a frame of another length would shift the sound
    // after it.
    EXPECT_EQ(samples.size(), 50u * 1024);
    int peak = 0;
    for (int16_t v : samples) peak = std::max(peak, std::abs(static_cast<int>(v)));
    // One step of 16-bit output is allowed for rounding in the decoder.
    EXPECT_LE(peak, 1);
  }
  std::vector<uint8_t> frame;
  EXPECT_EQ(aac_silent_frame(16000, 3, &frame), -1);
}

}  // namespace
