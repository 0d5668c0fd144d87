// The picture size read from H.264 sequence parameter sets: hand-made
// ones covering the syntax's branches, and real ones from x264.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/h264_sps.h"

namespace {

// Takes two digits at a time. The test i + 1 < size drops a lone last digit, and stoul throws if a
// pair does not start with a hex digit.
std::vector<uint8_t> from_hex(const std::string &hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Collects bits from the most significant down. The writers return *this so that fields chain in
// syntax order. nal() appends the stop bit to the same buffer, so call it once, last.
class bit_writer {
 public:
  bit_writer &u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) put((v >> i) & 1u);
    return *this;
  }
  // Exp-Golomb: v + 1 in binary, preceded by one zero for each bit after its leading one. For v =
  // 4, x is 101 and bits is 2, giving 00101. For v = 0 no zeros are written, just a 1.
  bit_writer &ue(uint32_t v) {
    // 64 bits wide, so the largest v does not wrap to 0 when 1 is added.
    uint64_t x = uint64_t{v} + 1;
    int bits = 0;
    while ((x >> bits) > 1) ++bits;
    u(bits, 0);
    for (int i = bits; i >= 0; --i) put(static_cast<uint32_t>((x >> i) & 1u));
    return *this;
  }
  // Maps signed values to unsigned codes: 0, 1, -1, 2 become 0, 1, 2, 3, and -5 becomes 10.
  bit_writer &se(int32_t v) { return ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * v)); }
  // Stop bit and alignment, then emulation prevention as an encoder adds it.
  std::vector<uint8_t> nal() {
    put(1);
    while (bits_ % 8 != 0) put(0);
    // The NAL header (type 7, SPS) is added here, so bytes_ holds the payload alone.
    std::vector<uint8_t> out{0x67};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      // 00 00 00 leaves as 00 00 03 00. The count restarts after the inserted 3, and the line
      // below the push then counts b itself.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = (b == 0) ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void put(uint32_t bit) {
    // A fresh zero byte every eight bits. It also makes back() valid for the very first bit.
    if (bits_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | (bit << (7 - bits_ % 8)));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// The defaults give 80 * 16 = 1280 by 45 * 16 = 720. A height unit is 16 rows, or 32 when
// frame_mbs_only is false.
struct sps_fields {
  uint32_t profile = 66;
  uint32_t chroma_format = 1;
  bool scaling_lists = false;
  uint32_t poc_type = 0;
  uint32_t width_mbs = 80;
  uint32_t height_units = 45;
  bool frame_mbs_only = true;
  std::vector<uint32_t> crop;  // left, right, top, bottom; empty: no cropping
};

std::vector<uint8_t> make_sps(const sps_fields &f) {
  bit_writer w;
  w.u(8, f.profile).u(8, 0).u(8, 31).ue(0);
  // The chroma format and scaling lists exist in the syntax only for some profiles, so with
  // profile 66 those fields are ignored here.
  if (f.profile == 100 || f.profile == 244) {
    w.ue(f.chroma_format);
    if (f.chroma_format == 3) w.u(1, 0);
    w.ue(0).ue(0).u(1, 0).u(1, f.scaling_lists ? 1 : 0);
    if (f.scaling_lists) {
      // First list present with a few deltas, the rest absent.
      w.u(1, 1).se(2).se(-5);
      // Completes the 16 deltas of a 4x4 list. The scale runs 8, 10, 5 and then stays 5. A scale
      // of 0 would end the list early, and these bits would be read as later fields.
      for (int i = 2; i < 16; ++i) w.se(0);
      for (int i = 1; i < (f.chroma_format == 3 ? 12 : 8); ++i) w.u(1, 0);
    }
  }
  w.ue(0).ue(f.poc_type);
  if (f.poc_type == 0) w.ue(2);
  // The ue(2) is the number of offsets that follow, so it must match the two se() calls after it.
  if (f.poc_type == 1) w.u(1, 0).se(-3).se(2).ue(2).se(1).se(-1);
  w.ue(1).u(1, 0).ue(f.width_mbs - 1).ue(f.height_units - 1).u(1, f.frame_mbs_only ? 1 : 0);
  if (!f.frame_mbs_only) w.u(1, 0);
  w.u(1, 1).u(1, f.crop.empty() ? 0 : 1);
  for (uint32_t c : f.crop) w.ue(c);
  w.u(1, 0);  // no VUI
  return w.nal();
}

TEST(H264Sps, ReadsThePictureSize) {
  struct row {
    const char *name;
    std::vector<uint8_t> sps;
    uint32_t width, height;
  };
  sps_fields cropped;
  cropped.profile = 100;
  cropped.width_mbs = 120;
  cropped.height_units = 68;
  // 68 * 16 is 1088 rows. In 4:2:0 frames a vertical crop unit is 2 rows, so 4 units remove 8 and
  // leave 1080.
  cropped.crop = {0, 0, 0, 4};
  sps_fields scaled = cropped;
  scaled.scaling_lists = true;
  sps_fields poc1;
  poc1.poc_type = 1;
  sps_fields field;
  field.profile = 100;
  field.width_mbs = 45;
  field.height_units = 18;
  field.frame_mbs_only = false;
  // 18 * 32 is 576 rows. With field coding a crop unit is 4 rows, so 2 units leave 568.
  field.crop = {0, 0, 0, 2};
  sps_fields yuv444;
  yuv444.profile = 244;
  yuv444.chroma_format = 3;
  yuv444.scaling_lists = true;
  yuv444.width_mbs = 22;
  yuv444.height_units = 18;
  // In 4:4:4 a crop unit is one sample: 22 * 16 - 1 - 1 = 350.
  yuv444.crop = {1, 1, 0, 0};
  sps_fields zero_heavy;  // small values give runs of zero bytes
  zero_heavy.width_mbs = 1;
  zero_heavy.height_units = 1;
  const row rows[] = {
      // Parameter sets of a real encoder, VUI included.
      {"x264 high 1080p", from_hex("67640028acd940780227e5c044000003000400000300c83c60c658"), 1920,
       1080},
      {"x264 baseline 720p", from_hex("6742c01fd9005005bb011000000300100000030320f1832480"), 1280,
       720},
      {"x264 high444 cif", from_hex("67f4000d919b282c12d808800000030080000019078a14cb"), 352, 288},
      {"x264 interlaced vga", from_hex("6764001eacd940a07b6022000003000200000300643e28532c"), 640,
       480},
      {"high, cropped", make_sps(cropped), 1920, 1080},
      {"high, scaling lists", make_sps(scaled), 1920, 1080},
      {"poc type 1", make_sps(poc1), 1280, 720},
      {"field coded, cropped", make_sps(field), 720, 568},
      {"4:4:4, cropped by luma samples", make_sps(yuv444), 350, 288},
      {"one macroblock", make_sps(zero_heavy), 16, 16},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(mfmt_video_h264_decode_sps(r.sps.data(), static_cast<uint32_t>(r.sps.size()),
                                         &width, &height),
              0);
    EXPECT_EQ(width, r.width);
    EXPECT_EQ(height, r.height);
  }
}

TEST(H264Sps, RefusesWhatIsNotACompleteSps) {
  std::vector<uint8_t> sps = from_hex("6742c01fd9005005bb011000000300100000030320f1832480");
  std::vector<uint8_t> pps = from_hex("68ebe3cb22c0");
  sps_fields over_cropped;
  // 700 units of 2 samples are 1400, more than the 1280 samples of width.
  over_cropped.crop = {700, 0, 0, 0};
  std::vector<uint8_t> bad_crop = make_sps(over_cropped);
  // Marker values: the checks after the loop prove that the refused calls before them wrote
  // neither output.
  uint32_t width = 7, height = 9;
  EXPECT_EQ(mfmt_video_h264_decode_sps(pps.data(), static_cast<uint32_t>(pps.size()), &width,
                                       &height),
            -1);
  EXPECT_EQ(mfmt_video_h264_decode_sps(bad_crop.data(), static_cast<uint32_t>(bad_crop.size()),
                                       &width, &height),
            -1);
  EXPECT_EQ(mfmt_video_h264_decode_sps(nullptr, 10, &width, &height), -1);
  EXPECT_EQ(mfmt_video_h264_decode_sps(sps.data(), 0, &width, &height), -1);
  EXPECT_EQ(mfmt_video_h264_decode_sps(sps.data(), static_cast<uint32_t>(sps.size()), nullptr,
                                       &height),
            -1);
  // Every cut that ends before the cropping flag fails.
  for (uint32_t len = 1; len < 9; ++len) {
    SCOPED_TRACE(len);
    EXPECT_EQ(mfmt_video_h264_decode_sps(sps.data(), len, &width, &height), -1);
  }
  EXPECT_EQ(width, 7u);
  EXPECT_EQ(height, 9u);
  // An exp-Golomb code of all zero bits never ends.
  std::vector<uint8_t> zeros(64, 0);
  zeros[0] = 0x67;
  zeros[1] = 66;
  EXPECT_EQ(mfmt_video_h264_decode_sps(zeros.data(), static_cast<uint32_t>(zeros.size()), &width,
                                       &height),
            -1);
}

}  // namespace
