// A file past 4 GiB: the payload crosses 4200000000 bytes, chunk offsets go
// 64-bit and the head ends in the 16-byte extended "mdat" header. Writes
// about 4.3 GB (CTest label "large").
#include <sys/statvfs.h>

#include <fstream>
#include <memory>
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

TEST(Mp4Large, PayloadPastTheThresholdSwitchesToSixtyFourBitOffsets) {
  test_support::temp_dir dir;
  if (free_bytes(dir.path()) < (uint64_t{10} << 30))
    GTEST_SKIP() << "needs 10 GiB free in " << dir.path() << " to write a 4.3 GB file";
  const std::string out = dir.path() + "/large.mp4";
  mp4_file *f = mp4_file_create(out.c_str(), "wb", 2);
  ASSERT_NE(nullptr, f);
  mp4_test::h264_record h;
  mp4_track *v = mp4_test::video_track(f, h);
  ASSERT_NE(nullptr, v);

  // One 1 MiB slice NAL unit per sample, key frames once a second.
  const uint32_t sample = 1 << 20;
  bytes au(sample, 0);
  au[0] = uint8_t((sample - 4) >> 24);
  au[1] = uint8_t((sample - 4) >> 16);
  au[2] = uint8_t((sample - 4) >> 8);
  au[3] = uint8_t(sample - 4);
  const uint32_t count = 4200;  // 4404019200 bytes
  uint64_t switched_at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    au[4] = i % 25 == 0 ? 0x65 : 0x41;
    ASSERT_EQ(0, mp4_test::write(v, au, 40 * i, i % 25 == 0));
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

  if (test_support::ffmpeg_tools_available()) {
    const test_support::probe_result p = test_support::ffprobe_streams(out);
    ASSERT_EQ(0, p.status) << p.output;
    ASSERT_EQ(1u, p.streams.size());
    EXPECT_EQ(std::to_string(count), p.streams[0].at("nb_frames"));
  }
}

}  // namespace
