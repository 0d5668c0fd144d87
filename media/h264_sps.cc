/*
 * Works out the cropped picture size from an H.264 SPS. The size fields come late and most fields
 * before them vary in length, so the decoder must step through each one in stream order, even
 * those whose value it drops. rbsp_reader supplies the bits and remembers any read past the end,
 * which lets the decoder check for failure once, before it sets the outputs.
 */
#include "media/h264_sps.h"

#include <cstdint>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mmedia_format.h264_sps");

namespace {

// Reads the RBSP of one NAL unit MSB first, dropping the emulation
// prevention byte of every 00 00 03 sequence. Reading past the end sets
// overrun and yields zero bits.
class rbsp_reader {
 public:
  rbsp_reader(const uint8_t *data, uint32_t len) : data_(data), len_(len) {}

  bool overrun() const { return overrun_; }

  uint32_t bit() {
    if (bit_pos_ == 0 && !load_byte()) return 0;
    // load_byte leaves bit_pos_ at 8, which becomes 7 here, the top bit. At 0 the byte is used up
    // and the next call loads another.
    bit_pos_ = (bit_pos_ + 7) & 7;
    return (cur_ >> bit_pos_) & 1u;
  }

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }

  // Exp-Golomb ue(v); a code too long for 32 bits is treated as an overrun.
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (overrun_ || ++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    // For the code 00101, two zeros and the marker bit are followed by 01, giving 4 - 1 + 1 = 4.
    // With at most 31 zeros the result never exceeds 2^32 - 2.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
  }

  int32_t se() {
    uint32_t k = ue();
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2. k + 1 cannot wrap, given the largest value ue
    // returns.
    return (k & 1u) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  bool load_byte() {
    // The bytes 00 00 03 01 are read as 00 00 01. The run restarts after the dropped byte, so
    // zeros that follow it are counted afresh.
    if (zero_run_ >= 2 && pos_ < len_ && data_[pos_] == 3) {
      ++pos_;
      zero_run_ = 0;
    }
    if (pos_ >= len_) {
      overrun_ = true;
      return false;
    }
    cur_ = data_[pos_++];
    zero_run_ = (cur_ == 0) ? zero_run_ + 1 : 0;
    bit_pos_ = 8;
    return true;
  }

  const uint8_t *data_;
  uint32_t len_;
  uint32_t pos_ = 0;
  uint32_t cur_ = 0;
  int bit_pos_ = 0;  // bits of cur_ not yet read
  int zero_run_ = 0;
  bool overrun_ = false;
};

// Profiles whose SPS carries the chroma format, bit depths and scaling lists. A wrong entry here
// would shift every field read afterwards.
bool has_chroma_fields(uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 144: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// The values are tracked only to know how many bits to pass: once next is 0, the rest of the list
// has no deltas. Starting from 8, a first delta of -8 ends the reading at once.
void skip_scaling_list(rbsp_reader &r, int size) {
  int32_t last = 8;
  int32_t next = 8;
  for (int j = 0; j < size && !r.overrun(); ++j) {
    // delta_scale is -128..127 in a valid stream; a corrupt one may hold
    // any 32-bit value.
    if (next != 0) next = static_cast<int32_t>(((int64_t{last} + r.se()) % 256 + 256) % 256);
    last = (next == 0) ? last : next;
  }
}

}  // namespace

int32_t mfmt_video_h264_decode_sps(const uint8_t *data, uint32_t len, uint32_t *width,
                                   uint32_t *height) {
  if (data == nullptr || len < 1 || width == nullptr || height == nullptr ||
      (data[0] & 0x1f) != 7) {
    PX_STAMP(g_px, PX_ERR, "h264_sps",
             "[%s] err: mfmt_video_h264_decode_sps(data[%p], len[%lu], width[%p], height[%p]) "
             "failed with invalid param. %s:%d\r\n",
             (const void *)data, (unsigned long)len, (void *)width, (void *)height);
    return -1;
  }
  rbsp_reader r(data + 1, len - 1);
  uint32_t profile_idc = r.bits(8);
  r.bits(8);  // constraint flags
  r.bits(8);  // level_idc
  r.ue();     // seq_parameter_set_id
  // Profiles without this field are 4:2:0, and the crop units below depend on it.
  uint32_t chroma_format_idc = 1;
  uint32_t separate_colour_plane = 0;
  if (has_chroma_fields(profile_idc)) {
    chroma_format_idc = r.ue();
    if (chroma_format_idc == 3) separate_colour_plane = r.bit();
    r.ue();   // bit_depth_luma_minus8
    r.ue();   // bit_depth_chroma_minus8
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {  // seq_scaling_matrix_present_flag
      int lists = (chroma_format_idc != 3) ? 8 : 12;
      for (int i = 0; i < lists && !r.overrun(); ++i) {
        if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.bit();  // delta_pic_order_always_zero_flag
    r.se();   // offset_for_non_ref_pic
    r.se();   // offset_for_top_to_bottom_field
    uint32_t cycle = r.ue();
    // cycle comes from the stream and can be close to 2^32; the overrun test ends the loop once
    // the data runs out.
    for (uint32_t i = 0; i < cycle && !r.overrun(); ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  uint64_t width_mbs = uint64_t{r.ue()} + 1;
  uint64_t height_map_units = uint64_t{r.ue()} + 1;
  uint32_t frame_mbs_only = r.bit();
  if (frame_mbs_only == 0) r.bit();  // mb_adaptive_frame_field_flag
  r.bit();                           // direct_8x8_inference_flag
  // Field-coded pictures count map units of two macroblock rows; cropping
  // is in chroma samples (H.264 7.4.2.1.1).
  uint64_t w = 16 * width_mbs;
  // For 1080 lines in frame coding, 68 map units give 1088 and a bottom offset of 4 crops 4 * 2 =
  // 8. With field coding allowed, 34 units give the same 1088 and each offset step crops 4 lines.
  uint64_t h = 16 * height_map_units * (2 - frame_mbs_only);
  if (r.bit()) {  // frame_cropping_flag
    uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    bool mono = chroma_format_idc == 0 || separate_colour_plane != 0;
    uint64_t crop_x = (mono || chroma_format_idc == 3) ? 1 : 2;
    uint64_t crop_y = ((mono || chroma_format_idc != 1) ? 1 : 2) * (2 - frame_mbs_only);
    // Offsets larger than the picture wrap these unsigned values to far above UINT32_MAX, which
    // the test below rejects.
    w -= crop_x * (left + right);
    h -= crop_y * (top + bottom);
  }
  if (r.overrun() || w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) {
    PX_STAMP(g_px, PX_ERR, "h264_sps",
             "[%s] err: mfmt_video_h264_decode_sps(data[%p], len[%lu], width[%p], height[%p]) "
             "failed when read sps fields. %s:%d\r\n",
             (const void *)data, (unsigned long)len, (void *)width, (void *)height);
    return -1;
  }
  *width = static_cast<uint32_t>(w);
  *height = static_cast<uint32_t>(h);
  return 0;
}
