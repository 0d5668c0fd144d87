// What the reader fetches from a parsed tree: which sample entries exist,
// the chunk-offset width, the AAC configuration and the H.264 parameter
// sets. Every read is bounded by the box that holds it.
#include <cstring>

#include "core/printf_ex.h"
#include "media/audio_aac.h"
#include "media/mp4_bytes.h"
#include "media/mp4_read.h"

// Extracts format facts and decoder setup from a box tree that has already been parsed. The public
// functions find moov and walk its tracks with a callback: 0 moves on to the next track, while
// another value ends the walk and becomes its result. Content is reached through content_of, whose
// length limits the reads that follow. Codec data is copied into nodes that are added to the
// caller's mp4_aac or mp4_h264.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

namespace {
const char kUnit[] = "mp4_tree";

// A full box's content as a bounded byte range.
struct span {
  const uint8_t *p = nullptr;
  uint64_t len = 0;
};

span content_of(const mp4_box *box) {
  span s;
  // Missing, unloaded and empty boxes yield a span of length 0, so callers need only test len
  // before reading.
  if (box == nullptr || box->data == nullptr || box->size <= 12) return s;
  s.p = box->data;
  // The smaller of the declared and the loaded length wins: a size of 112 with 60 bytes loaded
  // gives 60, not 100.
  s.len = box->size - 12 < box->cap ? box->size - 12 : box->cap;
  return s;
}

bool handler_is(const mp4_box *trak, const char type[4], int *order) {
  const span h = content_of(mp4_box_find_path(trak, {"mdia", "hdlr"}));
  // The handler type is at content bytes 4 to 7. With shorter content *order is left untouched, so
  // callers must initialise it.
  if (h.len < 8) return false;
  if (order != nullptr) *order = memcmp(h.p + 4, type, 4);
  return memcmp(h.p + 4, type, 4) == 0;
}

// The expandable descriptor length (1 to 4 bytes, 7 bits each) at *at.
bool read_length(const uint8_t *e, uint64_t len, uint64_t *at, uint32_t *value) {
  *value = 0;
  // The high bit of a byte means that another follows. For 81 05 the value is (1 << 7) | 5 = 133,
  // and *at ends two bytes further on.
  for (int i = 0; i < 4; ++i) {
    if (*at >= len) return false;
    const uint8_t b = e[(*at)++];
    *value = (*value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return true;
  }
  return true;
}

// Reads the AudioSpecificConfig from one "mp4a" entry of len bytes.
int32_t read_mp4a(const uint8_t *e, uint64_t len, mp4_aac *aac) {
  // Offsets count from the entry's size field: 36 bytes of audio sample entry, then the esds box
  // with its type at 40 and version/flags at 44. Descriptors start at 48, so esds has to be the
  // first child box.
  if (len < 48) return -11;
  if (memcmp(e + 40, "esds", 4) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure() failed when search type 'esds' with %*.*s. %s:%d.\n", 4, 4,
            reinterpret_cast<const char *>(e + 40));
    return -10;
  }
  uint64_t at = 48;
  uint32_t length = 0;
  if (at < len && e[at] == 0x03) {
    ++at;
    if (!read_length(e, len, &at, &length)) return -11;
    // 20 is the smallest length that can hold the 3 bytes skipped below, a tag and length byte
    // (2), and the 15 bytes demanded of the decoder configuration.
    if (length < 20) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure() failed because length[%ld] of esdecritag is not correct. %s:%d.\n",
              static_cast<long>(length));
      return -11;
    }
    at += 3;
  } else {
    at = 51;
  }
  // The steps before this can move at beyond the entry, so the bound is tested before the byte is
  // read.
  if (at >= len || e[at] != 0x04) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure() failed type %*.*s is not correct. %s:%d.\n", 4, 4, "0x04");
    return -11;
  }
  ++at;
  if (!read_length(e, len, &at, &length)) return -11;
  if (length < 15) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure() failed because length[%ld] of MP4DecConfigDescrTag is not correct. %s:%d.\n",
            static_cast<long>(length));
    return -11;
  }
  // Skips the fixed fields in front of the next descriptor: object type (1), stream type (1),
  // buffer size (3), and maximum and average bit rate (4 each).
  at += 13;
  if (at >= len || e[at] != 0x05) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure() failed type %*.*s is not correct. %s:%d.\n", 4, 4, "0x05");
    return -11;
  }
  ++at;
  mfmt_aac_config cfg{};
  // The order of the tests matters: two bytes must be present before the decoder sees them, and
  // len - at must not wrap. The decoder gets the declared length cut to what the entry still
  // holds; a length of 5 with 3 bytes left passes 3.
  if (!read_length(e, len, &at, &length) || length < 2 || at + 2 > len ||
      mfmt_audio_aac_config_decode(e + at, static_cast<uint32_t>(len - at < length ? len - at : length), &cfg) != 0)
    return -11;
  mp4_aac_data *node = mp4_aac_data_new(e + at, 2);
  if (node == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure failed when alloc memory for data. %s:%d.\n");
    return -1;
  }
  node->object_type = cfg.object_type;
  node->sr_idx = cfg.sr_idx;
  node->channels = cfg.channels;
  mp4_aac_add(aac, node);
  return 0;
}

// Reads count parameter sets (16-bit length, bytes) at *at into nodes.
int32_t read_sets(const uint8_t *e, uint64_t len, uint64_t *at, uint32_t count, mp4_h264 *h264, bool sps,
                  uint32_t width, uint32_t height) {
  for (uint32_t i = 0; i < count; ++i) {
    // The length field and then the set itself are checked against the entry before they are read.
    // A set of 25 bytes at 100 moves *at to 127. Sets added before a failure stay in h264.
    if (*at + 2 > len) return -11;
    const uint32_t n = mp4_get16(e + *at);
    if (*at + 2 + n > len) return -11;
    mp4_h264_data *node = mp4_h264_data_new(e + *at + 2, n);
    if (node == nullptr) return -1;
    *at += 2 + n;
    // The picture size comes from the sample entry, not from decoding the set, and is recorded on
    // sequence sets only.
    if (sps) {
      node->width = width;
      node->height = height;
      mp4_h264_add_sps(h264, node);
    } else {
      mp4_h264_add_pps(h264, node);
    }
  }
  return 0;
}
}  // namespace

int32_t mp4_format_type_is_exist(mp4_box *root, const char *format, uint32_t format_len) {
  // A format shorter than four characters is compared as a prefix, so "mp4" with length 3 matches
  // "mp4a".
  if (root == nullptr || format == nullptr || format_len == 0 || format_len > 4) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_format_type_is_exist() failed with bad param root[%p], format[%p]. %s:%d.\n",
            static_cast<void *>(root), static_cast<const void *>(format));
    return -2;
  }
  mp4_box *moov = mp4_box_find(root, "moov");
  if (moov == nullptr) return -8;
  return mp4_for_each_trak(moov, [&](mp4_box *trak) -> int32_t {
    mp4_box *stsd = mp4_box_find_path(trak, {"mdia", "minf", "stbl", "stsd"});
    if (stsd == nullptr) return -8;
    const span s = content_of(stsd);
    // Only the first sample entry is examined: its type follows the 4-byte count and the 4-byte
    // entry size, which is why 12 bytes are needed.
    return s.len >= 12 && memcmp(s.p + 8, format, format_len) == 0 ? 1 : 0;
  });
}

int32_t mp4_file_size_mode(mp4_file *file) {
  // A null file and a missing moov end up in the same branch and both return -8.
  mp4_box *moov = file != nullptr ? mp4_box_find(file->root, "moov") : nullptr;
  if (moov == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_size_mode() failed with bad param file[%p]. %s:%d.\n", static_cast<void *>(file));
    return -8;
  }
  const int32_t found = mp4_for_each_trak(moov, [&](mp4_box *trak) -> int32_t {
    const mp4_box *stbl = mp4_box_find_path(trak, {"mdia", "minf", "stbl"});
    const mp4_box *c = stbl != nullptr ? stbl->child : nullptr;
    // The walk stops at the recorded child count or at the end of the list, whichever comes first.
    for (int32_t k = 0; c != nullptr && k < stbl->child_count; ++k, c = c->next) {
      if (mp4_box_is(c, "stco") || mp4_box_is(c, "co64")) {
        // The first track with either table decides for the whole file: 1 for 64-bit offsets, 0
        // for 32-bit ones.
        file->large_mode = mp4_box_is(c, "co64") ? 1 : 0;
        return 1;
      }
    }
    return 0;
  });
  if (found == 1) return 0;
  PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_size_mode() failed because no track has chunk offsets. %s:%d.\n");
  return -9;
}

int32_t mp4_get_aac_configure(mp4_box *root, mp4_aac *aac) {
  if (root == nullptr || aac == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_aac_configure() failed with param root=[%p], aac=[%p]. %s:%d.\n",
            static_cast<void *>(root), static_cast<void *>(aac));
    return -2;
  }
  mp4_box *moov = mp4_box_find(root, "moov");
  if (moov == nullptr) return -8;
  return mp4_for_each_trak(moov, [&](mp4_box *trak) -> int32_t {
    if (mp4_box_find_path(trak, {"mdia", "hdlr"}) == nullptr) return -8;
    // Tracks that are not sound are passed over, but a track without hdlr ends the search with -8.
    if (!handler_is(trak, "soun", nullptr)) return 0;
    mp4_box *stsd = mp4_box_find_path(trak, {"mdia", "minf", "stbl", "stsd"});
    if (stsd == nullptr) return -8;
    const span s = content_of(stsd);
    if (s.len < 4) return 0;
    const uint32_t count = mp4_get32(s.p);
    uint64_t at = 4;
    for (uint32_t k = 0; k < count; ++k) {
      if (at + 8 > s.len) return -11;
      const uint64_t size = mp4_get32(s.p + at);
      // An entry includes its own 8-byte header, so a smaller size is invalid; a size of 0 would
      // also keep at from advancing. The upper bound keeps the entry inside the content.
      if (size < 8 || size > s.len - at) return -11;
      // The first "mp4a" entry of the track is used. Success is 0, which also means "go on", so
      // further sound tracks add their configurations too.
      if (memcmp(s.p + at + 4, "mp4a", 4) == 0) return read_mp4a(s.p + at, size, aac);
      at += size;
    }
    return 0;
  });
}

int32_t mp4_get_h264_configure(mp4_box *root, mp4_h264 *h264) {
  if (root == nullptr || h264 == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_get_h264_configure() failed because bad params root[%p], h264[%p]. %s:%d.\n",
            static_cast<void *>(root), static_cast<void *>(h264));
    return -2;
  }
  mp4_box *moov = mp4_box_find(root, "moov");
  if (moov == nullptr) return -8;
  // The first video track with "avc1" answers (1 stands for done).
  const int32_t ret = mp4_for_each_trak(moov, [&](mp4_box *trak) -> int32_t {
    // Starts at 0 so that a track whose handler cannot be read is skipped below.
    int order = 0;
    handler_is(trak, "soun", &order);
    // Handler types that sort after "soun" pass, as "vide" does because v follows s; the "avc1"
    // test further down makes the final choice.
    if (order <= 0) return 0;
    mp4_box *stsd = mp4_box_find_path(trak, {"mdia", "minf", "stbl", "stsd"});
    if (stsd == nullptr) return -8;
    const span s = content_of(stsd);
    if (s.len < 12 || mp4_get32(s.p) == 0 || memcmp(s.p + 8, "avc1", 4) != 0) return 0;
    const uint8_t *e = s.p + 4;
    const uint64_t size = mp4_get32(e);
    // Parameter sets start at byte 100, so at least 101 bytes are needed. The fixed offsets hold
    // when avcC is the first child: 86 bytes of visual sample entry, an 8-byte box header, then
    // five bytes before the sequence-set count at 99.
    if (size < 101 || size > s.len - 4) return -11;
    const uint32_t width = mp4_get16(e + 32);
    const uint32_t height = mp4_get16(e + 34);
    uint64_t at = 100;
    // The low five bits are the number of sequence sets; the upper three are reserved. The call
    // leaves at on the picture-set count, which is read next.
    int32_t read = read_sets(e, size, &at, e[99] & 31u, h264, true, width, height);
    if (read != 0) return read;
    if (at >= size) return -11;
    const uint32_t pps = e[at++];
    read = read_sets(e, size, &at, pps, h264, false, 0, 0);
    return read != 0 ? read : 1;
  });
  // Turns the walk's result into the function's: 1 (found) becomes 0, 0 (no matching track)
  // becomes -8, and errors pass through.
  return ret == 1 ? 0 : ret == 0 ? -8 : ret;
}
