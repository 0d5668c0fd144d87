// Small fixtures for the MP4 tests: a real SPS/PPS pair (320x240, High
// profile), the 16 kHz mono AAC configuration, sample builders and access to
// the boxes of a written file through the reader.
#ifndef TESTS_MEDIA_MP4_TEST_SAMPLES_H
#define TESTS_MEDIA_MP4_TEST_SAMPLES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "media/mp4_lib.h"
#include "media/mp4_tree.h"

namespace mp4_test {

using bytes = std::vector<uint8_t>;

const bytes kSps = {0x67, 0x64, 0x00, 0x0d, 0xac, 0xd9, 0x41, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                    0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0x99, 0x60};
const bytes kPps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const bytes kAacConfig = {0x14, 0x08};  // AAC LC, 16000 Hz, mono
const bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const bytes kSlice = {0x41, 0x9a, 0x21, 0x6c};

inline uint32_t be16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t be32(const uint8_t *p) { return (be16(p) << 16) | be16(p + 2); }
inline uint64_t be64(const uint8_t *p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// NAL units as one length-prefixed access unit.
inline bytes avcc(std::initializer_list<bytes> nals) {
  bytes out;
  for (const bytes &n : nals) {
    const uint32_t len = static_cast<uint32_t>(n.size());
    out.insert(out.end(), {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                           static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// The caller's records, released on scope exit.
struct h264_record {
  mp4_h264 rec{};
  explicit h264_record(const bytes &sps = kSps, const bytes &pps = kPps) {
    mp4_h264_add_sps(&rec, mp4_h264_data_new(sps.data(), static_cast<uint32_t>(sps.size())));
    mp4_h264_add_pps(&rec, mp4_h264_data_new(pps.data(), static_cast<uint32_t>(pps.size())));
  }
  ~h264_record() { mp4_h264_clear(&rec); }
};

struct aac_record {
  mp4_aac rec{};
  explicit aac_record(const bytes &config = kAacConfig) {
    mp4_aac_add(&rec, mp4_aac_data_new(config.data(), static_cast<uint32_t>(config.size())));
  }
  ~aac_record() { mp4_aac_clear(&rec); }
};

inline int32_t write(mp4_track *track, bytes data, uint32_t time_stamp, bool key = false) {
  mp4_sample s{static_cast<uint32_t>(data.size()), data.data(), key ? 1 : 0, time_stamp};
  return mp4_file_write_sample(track, &s);
}

inline mp4_track *video_track(mp4_file *f, h264_record &h) {
  mp4_track *t = mp4_file_create_track(f, &h.rec, nullptr, "h264", 4);
  if (t != nullptr) t->check_nal = 1;
  return t;
}

inline mp4_track *audio_track(mp4_file *f, aac_record &a) { return mp4_file_create_track(f, nullptr, &a.rec, "aac", 3); }

// The content of a full box on a path below "moov" of the n-th "trak".
inline bytes trak_box(const mp4_file *f, int n, std::initializer_list<const char *> path) {
  mp4_box *moov = mp4_box_find(f->root, "moov");
  mp4_box *trak = moov != nullptr ? moov->child : nullptr;
  for (int i = 0; trak != nullptr && i < moov->child_count; ++i, trak = trak->next) {
    if (!mp4_box_is(trak, "trak") || n-- != 0) continue;
    const mp4_box *b = mp4_box_find_path(trak, path);
    if (b == nullptr || b->size <= 12) return {};
    return bytes(b->data, b->data + (b->size - 12));
  }
  return {};
}

// The content of a full box directly below "moov".
inline bytes moov_box(const mp4_file *f, const char *type) {
  const mp4_box *b = mp4_box_find_path(f->root, {"moov", type});
  if (b == nullptr || b->size <= 12) return {};
  return bytes(b->data, b->data + (b->size - 12));
}

// Entries of a table box content ("stts" pairs, "stsz" sizes, ...), as
// 32-bit words after the count field(s).
inline std::vector<uint32_t> words(const bytes &content, size_t head) {
  std::vector<uint32_t> w;
  for (size_t i = head; i + 4 <= content.size(); i += 4) w.push_back(be32(content.data() + i));
  return w;
}

}  // namespace mp4_test

#endif  // TESTS_MEDIA_MP4_TEST_SAMPLES_H
