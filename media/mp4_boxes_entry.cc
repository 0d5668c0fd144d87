// The sample entries: "mp4a" (AAC), "avc1" (H.264) and "tx3g" (timed
// text), and the compressor name setting of the video entry.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/printf_ex.h"
#include "media/mp4_bytes.h"
#include "media/mp4_tree.h"

// Lays out the three kinds of sample entry byte by byte. Each setter checks its arguments, fills a
// zeroed buffer and only then swaps it for the box's old content, so a failure leaves the box
// unchanged. Unlike the other boxes of the tree, the buffer begins with the entry's own size and
// type, which is why size and cap are equal and offsets count from the size field. The compressor
// name is one setting for the process, guarded by a lock.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

namespace {
const char kUnit[] = "mp4_tree";
// 36 bytes of audio entry followed by 42 bytes of "esds".
const uint32_t kMp4aSize = 78;

std::mutex g_name_lock;
// At most 31 characters are stored, so a terminating zero remains.
char g_name[32] = "H.264 video";
uint32_t g_name_len = 11;

// Sum over a parameter-set ring of (2 + len); false when a unit does not
// fit its 16-bit length field.
bool sets_size(const mp4_h264_data *list, uint32_t count, uint64_t *sum) {
  *sum = 0;
  const mp4_h264_data *n = list;
  for (uint32_t i = 0; i < count; ++i, n = n->next) {
    // The count drives the walk, and a list that ends early fails here, so put_sets can follow the
    // same nodes without checks.
    if (n == nullptr || n->len > 0xFFFF || (n->len != 0 && n->data == nullptr)) return false;
    *sum += 2 + uint64_t{n->len};
  }
  return true;
}

// Writes each unit behind its 16-bit length and returns the position after the last one. It relies
// on sets_size having accepted the same list and count, since the buffer is sized from that sum.
uint8_t *put_sets(uint8_t *p, const mp4_h264_data *list, uint32_t count) {
  const mp4_h264_data *n = list;
  for (uint32_t i = 0; i < count; ++i, n = n->next) {
    mp4_put16(p, n->len);
    if (n->len != 0) memcpy(p + 2, n->data, n->len);
    p += 2 + n->len;
  }
  return p;
}
}  // namespace

// The name needs no terminator, as len decides. The buffer is cleared first so that a shorter name
// keeps no tail of a longer one.
int32_t mp4_set_compressor_name(const char *name, uint32_t len) {
  if (name == nullptr || len > 31) return -2;
  std::lock_guard<std::mutex> lock(g_name_lock);
  memset(g_name, 0, sizeof g_name);
  memcpy(g_name, name, len);
  g_name_len = len;
  return 0;
}

// Copies all 32 bytes, terminator included, so the caller's array must be that large.
uint32_t mp4_compressor_name(char name[32]) {
  std::lock_guard<std::mutex> lock(g_name_lock);
  memcpy(name, g_name, 32);
  return g_name_len;
}

// The profile is the AAC object type, and time_scale is the sample rate in Hz. Returns -2 for bad
// arguments and -1 when memory runs out.
int32_t set_aac_audio_sample_desc(mp4_box *audio_sample_entry, uint16_t data_ref_index, uint32_t time_scale,
                                  uint32_t profile, uint32_t sr_idx, uint32_t channels) {
  if (audio_sample_entry == nullptr || data_ref_index == 0 || time_scale == 0 || profile > 2 || sr_idx > 15) {
    PX_STAMP(g_px, PX_ERR, kUnit,
             "[%s] err: set_aac_audio_sample_desc() failed with bad params audio_sample_entry[%p], data_ref_index[%u], time_scale[%lu], profile[%lu], sr_idx[%lu]) failed with invalid param. %s:%d\r\n",
             static_cast<void *>(audio_sample_entry), static_cast<unsigned>(data_ref_index),
             static_cast<unsigned long>(time_scale), static_cast<unsigned long>(profile),
             static_cast<unsigned long>(sr_idx));
    return -2;
  }
  uint8_t *e = static_cast<uint8_t *>(calloc(1, kMp4aSize));
  if (e == nullptr) {
    PX_STAMP(g_px, PX_ERR, kUnit,
             "[%s] err: set_aac_audio_sample_desc() failed with bad params audio_sample_entry[%p], data_ref_index[%u], time_scale[%lu], profile[%lu], sr_idx[%lu]) failed when malloc(%ld) audio-sample-entry. %s:%d\r\n",
             static_cast<void *>(audio_sample_entry), static_cast<unsigned>(data_ref_index),
             static_cast<unsigned long>(time_scale), static_cast<unsigned long>(profile),
             static_cast<unsigned long>(sr_idx), static_cast<long>(kMp4aSize));
    return -1;
  }
  mp4_put32(e, kMp4aSize);
  memcpy(e + 4, "mp4a", 4);
  mp4_put16(e + 14, data_ref_index);
  mp4_put16(e + 24, channels == 1 ? 1 : 2);
  mp4_put16(e + 26, 16);
  // The rate is a 16.16 fixed-point number, so 44100 is stored as 0xAC440000 and only the low 16
  // bits of the rate are kept.
  mp4_put32(e + 32, (time_scale & 0xFFFF) << 16);
  mp4_put32(e + 36, 42);
  memcpy(e + 40, "esds", 4);
  // The lengths are tied to the layout: 28 counted from offset 50 ends at 78, the end of the
  // entry, and 20 counted from offset 55 ends at 75. Adding bytes below means changing these
  // lengths too.
  static const uint8_t kEsds[] = {0x03, 28, 0, 0, 0, 0x04, 20, 0x40, 0x15};
  memcpy(e + 48, kEsds, sizeof kEsds);
  e[68] = 0x05;
  e[69] = 5;
  // Object type (5 bits), rate index (4) and channels (4) are packed across two bytes, so the
  // index is split. Type 2, index 4 and 2 channels give 0x12 0x10.
  e[70] = static_cast<uint8_t>((profile << 3) | (sr_idx >> 1));
  e[71] = static_cast<uint8_t>(((sr_idx & 1) << 7) | ((channels & 15) << 3));
  e[72] = 0x56;
  e[73] = 0xE5;
  e[74] = static_cast<uint8_t>(sr_idx << 3);
  e[75] = 0x06;
  e[76] = 1;
  e[77] = 2;
  free(audio_sample_entry->data);
  audio_sample_entry->data = e;
  audio_sample_entry->cap = kMp4aSize;
  audio_sample_entry->size = kMp4aSize;
  return 0;
}

int32_t set_h264_visual_sample_desc(mp4_box *visual_sample_entry, uint16_t data_ref_index,
                                    const char *compressor_name, uint32_t compre_name_len, const mp4_h264 *h264) {
  uint64_t s = 0;
  uint64_t p = 0;
  // The limits come from the fields: the SPS count has 5 bits, the PPS count one byte, and three
  // bytes after the first byte of the first SPS are copied. The null checks stand first because
  // the later tests read through those pointers.
  if (visual_sample_entry == nullptr || compressor_name == nullptr || compre_name_len > 31 || h264 == nullptr ||
      h264->sps.list == nullptr || h264->pps.list == nullptr || h264->sps_count == 0 || h264->pps_count == 0 ||
      h264->sps_count > 31 || h264->pps_count > 255 || h264->sps.list->len < 4 ||
      !sets_size(h264->sps.list, h264->sps_count, &s) || !sets_size(h264->pps.list, h264->pps_count, &p)) {
    PX_CORE(g_px, PX_ERR, kUnit,
            "err: set_h264_visual_sample_desc() failed with params visual_sample_entry[%p], compressor_name[%s], compre_name_len[%lu],        h264[%p], h264->sps.list[%p], h264->pps.list[%p]. %s:%d.\n",
            static_cast<void *>(visual_sample_entry), mp4_text_or_null(compressor_name),
            static_cast<unsigned long>(compre_name_len), static_cast<const void *>(h264),
            static_cast<void *>(h264 != nullptr ? h264->sps.list : nullptr),
            static_cast<void *>(h264 != nullptr ? h264->pps.list : nullptr));
    return -2;
  }
  // 86 bytes of video entry and 15 fixed bytes of "avcC" surround the sets. An SPS of 20 bytes and
  // a PPS of 4 give s = 22 and p = 6, so 129 in all, of which "avcC" takes 43.
  const uint64_t size = 101 + s + p;
  uint8_t *e = static_cast<uint8_t *>(calloc(1, size));
  if (e == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_h264_visual_sample_desc() failed because alloc memory failed. %s:%d.\n");
    return -2;
  }
  const mp4_h264_data *sps = h264->sps.list;
  mp4_put32(e, static_cast<uint32_t>(size));
  memcpy(e + 4, "avc1", 4);
  mp4_put16(e + 14, data_ref_index);
  mp4_put16(e + 32, sps->width & 0xFFFF);
  mp4_put16(e + 34, sps->height & 0xFFFF);
  // 72 dots per inch in 16.16 fixed point, across and then down.
  mp4_put32(e + 36, 0x00480000);
  mp4_put32(e + 40, 0x00480000);
  mp4_put16(e + 48, 1);
  // The name field is 32 bytes, a length and up to 31 characters, and ends right before offset 82.
  e[50] = static_cast<uint8_t>(compre_name_len);
  memcpy(e + 51, compressor_name, compre_name_len);
  mp4_put16(e + 82, 0x0018);
  mp4_put16(e + 84, 0xFFFF);
  mp4_put32(e + 86, static_cast<uint32_t>(15 + s + p));
  memcpy(e + 90, "avcC", 4);
  e[94] = 1;
  // Profile, compatibility flags and level follow the NAL header byte, so the stored SPS must
  // begin with that byte and not with a start code.
  memcpy(e + 95, sps->data + 1, 3);
  // The low two bits hold the size of a NAL length minus one, so the samples have to use 4-byte
  // lengths.
  e[98] = 0xFF;
  e[99] = static_cast<uint8_t>(0xE0 | h264->sps_count);
  uint8_t *q = put_sets(e + 100, h264->sps.list, h264->sps_count);
  *q++ = static_cast<uint8_t>(h264->pps_count);
  put_sets(q, h264->pps.list, h264->pps_count);
  free(visual_sample_entry->data);
  visual_sample_entry->data = e;
  visual_sample_entry->cap = size;
  visual_sample_entry->size = size;
  return 0;
}

int32_t set_tx3g_text_sample_desc(mp4_box *text_sample_entry, uint16_t data_ref_index) {
  if (text_sample_entry == nullptr || data_ref_index == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_tx3g_text_sample_desc() failed with bad params text_sample_entry[%p]. %s:%d.\n",
            static_cast<void *>(text_sample_entry));
    return -2;
  }
  static const char kFont[] = "Monospace";
  const uint32_t font_len = sizeof kFont - 1;
  // Box header, entry count, then the font's id and name length, then the name: 8 + 2 + 3 + 9 =
  // 22, which makes the whole entry 68 bytes.
  const uint32_t ftab = 8 + 2 + 3 + font_len;
  const uint32_t size = 46 + ftab;
  uint8_t *e = static_cast<uint8_t *>(calloc(1, size));
  if (e == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_tx3g_text_sample_desc() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  mp4_put32(e, size);
  memcpy(e + 4, "tx3g", 4);
  mp4_put16(e + 14, data_ref_index);
  e[20] = 1;     // centred
  e[21] = 0xFF;  // at the bottom
  // Default style at 34: characters 0 to 0, font 1, plain, 18 pt, white.
  mp4_put16(e + 38, 1);
  e[41] = 18;
  mp4_put32(e + 42, 0xFFFFFFFF);
  mp4_put32(e + 46, ftab);
  memcpy(e + 50, "ftab", 4);
  mp4_put16(e + 54, 1);
  // This id has to match the font id of the default style at offset 38, or the style would refer
  // to a font not in the table.
  mp4_put16(e + 56, 1);
  e[58] = static_cast<uint8_t>(font_len);
  memcpy(e + 59, kFont, font_len);
  free(text_sample_entry->data);
  text_sample_entry->data = e;
  text_sample_entry->cap = size;
  text_sample_entry->size = size;
  return 0;
}
