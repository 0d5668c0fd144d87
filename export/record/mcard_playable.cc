/*
 * Decides from an MP4 file's header whether the file can hold the media it lists, without decoding
 * any of it. mcard_mp4_playable opens the file, has track_extent sum up each track's sample
 * tables, and compares the joint extent with the given file size. The first problem found stays in
 * problem and makes the later checks skip themselves. The movie times are read last, and only when
 * the caller asks for them.
 */
#include "export/record/mcard_playable.h"

#include "media/mp4_bytes.h"
#include "media/mp4_lib.h"
#include "media/mp4_read.h"
#include "media/mp4_tree.h"

namespace {

// A full box's content: after its version and flags.
uint64_t content_len(const mp4_box *box) { return box->size >= 12 ? box->size - 12 : 0; }

// Where one track's samples begin and how many bytes they hold, from its
// chunk offsets and sample sizes. False when the tables do not hold
// together.
bool track_extent(const mp4_box *trak, uint64_t *first, uint64_t *last_chunk, uint64_t *bytes, uint32_t *samples) {
  const mp4_box *stbl = mp4_box_find_path(trak, {"mdia", "minf", "stbl"});
  if (stbl == nullptr) return false;
  const mp4_box *stsz = mp4_box_find(stbl, "stsz");
  const mp4_box *stco = mp4_box_find(stbl, "stco");
  // co64 is looked for only when stco is missing, so a co64 that is set also means 8-byte offsets
  // below.
  const mp4_box *co64 = stco == nullptr ? mp4_box_find(stbl, "co64") : nullptr;
  const mp4_box *offsets = stco != nullptr ? stco : co64;
  if (stsz == nullptr || offsets == nullptr || content_len(stsz) < 8 || content_len(offsets) < 4 ||
      stsz->data == nullptr || offsets->data == nullptr) {
    return false;
  }
  // A fixed size other than 0 holds for every sample and no table follows; 0 means one 4-byte size
  // per sample from byte 8 on.
  const uint32_t fixed = mp4_get32(stsz->data);
  *samples = mp4_get32(stsz->data + 4);
  *bytes = 0;
  if (fixed != 0) {
    *bytes = uint64_t{fixed} * *samples;
  } else {
    // Computed in 64 bits: 1073741824 samples times 4 would wrap to 0 in 32 bits and pass the
    // test.
    if (content_len(stsz) < 8 + uint64_t{*samples} * 4) return false;
    for (uint32_t i = 0; i < *samples; ++i) *bytes += mp4_get32(stsz->data + 8 + 4 * i);
  }
  const uint32_t chunks = mp4_get32(offsets->data);
  const uint32_t width = co64 != nullptr ? 8 : 4;
  if (chunks == 0 || content_len(offsets) < 4 + uint64_t{chunks} * width) return false;
  *first = UINT64_MAX;
  *last_chunk = 0;
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint8_t *p = offsets->data + 4 + uint64_t{i} * width;
    const uint64_t at = width == 8 ? mp4_get64(p) : mp4_get32(p);
    // Chunk offsets need not ascend, so both ends are searched for.
    if (at < *first) *first = at;
    if (at > *last_chunk) *last_chunk = at;
  }
  return true;
}

// The movie header's times; false when it has none that can be read.
bool movie_times(const mp4_box *moov, mcard_mp4_times *times) {
  const mp4_box *mvhd = mp4_box_find(moov, "mvhd");
  if (mvhd == nullptr || mvhd->data == nullptr) return false;
  // Seconds from 1904 to 1970.
  constexpr uint64_t kEpoch1904 = 2082844800;
  const bool wide = (mvhd->version_flags >> 24) == 1;
  // The fields read end at byte 28 with 64-bit times (8 + 8 + 4 + 8) and at byte 16 with 32-bit
  // ones (4 + 4 + 4 + 4).
  if (content_len(mvhd) < (wide ? 28u : 16u)) return false;
  const uint64_t created = wide ? mp4_get64(mvhd->data) : mp4_get32(mvhd->data);
  const uint32_t scale = mp4_get32(mvhd->data + (wide ? 16 : 8));
  const uint64_t duration = wide ? mp4_get64(mvhd->data + 20) : mp4_get32(mvhd->data + 12);
  // Guards the division and the subtraction below, which would wrap for a time before 1970.
  if (scale == 0 || created < kEpoch1904) return false;
  times->start_ms = (created - kEpoch1904) * 1000;
  // A duration of 162000000 at a scale of 90000 gives 1800000 ms, half an hour.
  times->duration_ms = duration * 1000 / scale;
  return true;
}

}  // namespace

int mcard_mp4_playable(const std::string &path, uint64_t size, std::string *why, mcard_mp4_times *times) {
  mp4_file *file = mp4_file_create(path.c_str(), "rb", 2);
  if (file == nullptr) {
    *why = "its header cannot be read";
    return -1;
  }
  std::string problem;
  if (file->h264.sps_count == 0 && file->aac.count == 0) problem = "it has no video or audio track";
  const mp4_box *moov = problem.empty() ? mp4_box_find(file->root, "moov") : nullptr;
  if (problem.empty() && moov == nullptr) problem = "it has no header";
  uint64_t media_start = UINT64_MAX, last_chunk = 0, media_bytes = 0;
  if (problem.empty()) {
    mp4_for_each_trak(const_cast<mp4_box *>(moov), [&](mp4_box *trak) {
      uint64_t first = 0, last = 0, bytes = 0;
      uint32_t samples = 0;
      if (!track_extent(trak, &first, &last, &bytes, &samples)) {
        problem = "its sample tables are damaged";
        return 1;
      }
      if (samples == 0) {
        problem = "a track holds no samples";
        return 1;
      }
      if (first < media_start) media_start = first;
      if (last > last_chunk) last_chunk = last;
      media_bytes += bytes;
      return 0;
    });
  }
  // The writer keeps the media in one run from the first chunk on.
  if (problem.empty() && (last_chunk >= size || media_start > size || media_bytes > size - media_start)) {
    // With a size of 1000 and media from 200 on, 800 bytes still fit and 801 do not. media_start >
    // size is tested before the subtraction, which would otherwise wrap.
    problem = "its media data end before the samples its header lists";
  }
  if (problem.empty() && times != nullptr && !movie_times(moov, times)) problem = "its movie header is damaged";
  // Comes after movie_times, because moov points into the tree freed here.
  mp4_file_destroy(file);
  if (problem.empty()) return 0;
  *why = problem;
  return -1;
}
