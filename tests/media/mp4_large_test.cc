// A file past 4 GiB: the payload crosses 4200000000 bytes, chunk offsets go
// 64-bit and the head ends in the 16-byte extended "mdat" header; ffmpeg
// decodes the pictures stored past 4 GiB. Writes about 4.3 GB (CTest label
// "large").
#include <sys/statvfs.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mp4_lib.h"
#include "tests/media/mp4_test_samples.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/temp_dir.h"

namespace {

using mp4_test::be32;
using mp4_test::be64;
using mp4_test::bytes;

uint64_t free_bytes(const std::string &dir) {
  struct statvfs st {};
  return statvfs(dir.c_str(), &st) == 0 ? uint64_t{st.f_bavail} * st.f_frsize : 0;
}

// The md5 of every decoded picture, as ffmpeg lists them (empty on failure).
std::vector<std::string> picture_md5s(const std::string &input_args) {
  const test_support::command_result r =
      test_support::run_command("ffmpeg -v error " + input_args + " -f framemd5 -");
  std::vector<std::string> md5s;
  if (r.status != 0) return md5s;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    md5s.push_back(line.substr(line.rfind(',') + 1));
    md5s.back().erase(0, md5s.back().find_first_not_of(' '));
  }
  return md5s;
}

TEST(Mp4Large, PayloadPastTheThresholdSwitchesToSixtyFourBitOffsets) {
  test_support::temp_dir dir;
  if (free_bytes(dir.path()) < (uint64_t{10} << 30))
    GTEST_SKIP() << "needs 10 GiB free in " << dir.path() << " to write a 4.3 GB file";
  if (!test_support::ffmpeg_tools_available()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  // 25 different pictures, each a key frame that decodes on its own.
  const std::string source = dir.path() + "/in.h264";
  const test_support::command_result made = test_support::run_command(
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -g 1 "
      "-bsf:v h264_mp4toannexb -f h264 " + test_support::shell_quote(source));
  ASSERT_EQ(0, made.status) << made.output;
  const test_support::h264_stream pictures = test_support::split_annexb(test_support::read_file(source));
  ASSERT_EQ(25u, pictures.units.size());
  const std::vector<std::string> reference = picture_md5s("-i " + test_support::shell_quote(source));
  ASSERT_EQ(25u, reference.size());

  const std::string out = dir.path() + "/large.mp4";
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  mp4_test::h264_record h(pictures.sps, pictures.pps);
  mp4_track *v = mp4_test::video_track(f, h);
  ASSERT_NE(nullptr, v);

  // Each sample: a picture's NAL units, then a filler NAL unit (type 12)
  // that brings it to 1 MiB as stored.
  const uint32_t sample = 1 << 20;
  std::vector<bytes> samples;
  for (const test_support::access_unit &au : pictures.units) {
    bytes s;
    for (size_t at = 0; at + 4 <= au.data.size();) {
      const uint32_t len = be32(au.data.data() + at);
      const uint8_t type = au.data[at + 4] & 0x1F;
      if (type != 7 && type != 8) s.insert(s.end(), au.data.begin() + at, au.data.begin() + at + 4 + len);
      at += 4 + len;
    }
    ASSERT_LT(s.size() + 8, sample);
    bytes filler(sample - s.size() - 4, 0xFF);
    filler[0] = 0x0C;
    filler.back() = 0x80;
    const bytes nal = mp4_test::avcc({filler});
    s.insert(s.end(), nal.begin(), nal.end());
    ASSERT_EQ(sample, s.size());
    samples.push_back(std::move(s));
  }
  const uint32_t count = 4200;  // 4404019200 bytes
  uint64_t switched_at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(0, mp4_test::write(v, samples[i % 25], 40 * i, true));
    if (f->large_mode && switched_at == 0) switched_at = i;
  }
  // Samples 0 to 4005 take the payload past 4200000000; the next switches.
  EXPECT_EQ(4200000000u / sample + 1, switched_at);
  const uint64_t payload = uint64_t{count} * sample;
  ASSERT_EQ(0, mp4_file_destroy(f));

  const auto boxes = test_support::top_level_boxes(out);
  ASSERT_EQ(4u, boxes.size());  // no "wide": the extended "mdat" header took its place
  EXPECT_EQ(std::make_pair(std::string("mdat"), uint64_t{4194288}), boxes[3]);
  std::ifstream in(out, std::ios::binary);
  uint8_t head[16];
  in.seekg(4194288);
  ASSERT_TRUE(in.read(reinterpret_cast<char *>(head), 16));
  EXPECT_EQ(1u, be32(head));
  EXPECT_EQ(payload + 16, be64(head + 8));

  mp4_file *r = mp4_file_create(out.c_str(), "rb", 2);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, r->large_mode);
  const bytes co64 = mp4_test::trak_box(r, 0, {"mdia", "minf", "stbl", "co64"});
  ASSERT_EQ(4u + 8u * count, co64.size());
  EXPECT_EQ(4194304u, be64(co64.data() + 4));
  EXPECT_EQ(4194304 + payload - sample, be64(co64.data() + 4 + 8 * (count - 1)));
  EXPECT_EQ(0, mp4_file_destroy(r));

  const test_support::probe_result p = test_support::ffprobe_streams(out);
  ASSERT_EQ(0, p.status) << p.output;
  ASSERT_EQ(1u, p.streams.size());
  EXPECT_EQ(std::to_string(count), p.streams[0].at("nb_frames"));
  // The pictures stored past 4 GiB (from sample 4100, at 164 s) decode to
  // the source's pictures, in order.
  const uint32_t first = 4100;
  ASSERT_GT(4194304 + uint64_t{first} * sample, uint64_t{1} << 32);
  const std::vector<std::string> decoded =
      picture_md5s("-ss 164 -i " + test_support::shell_quote(out) + " -frames:v 100");
  ASSERT_EQ(100u, decoded.size());
  for (uint32_t k = 0; k < decoded.size(); ++k) EXPECT_EQ(reference[(first + k) % 25], decoded[k]) << "sample " << first + k;
}

}  // namespace
