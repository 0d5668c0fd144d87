// Snapshots: the first key frame of a segment the camera marked, as a JPEG
// in a folder per day beside the recordings.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/base64.h"
#include "core/file.h"
#include "core/printf_ex.h"
#include "export/mcard_progress.h"
#include "export/mcard_vfile.h"
#include "media/h264_sps.h"
#include "media/mh264_jpg.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The least JPEG capacity; larger pictures get room for their size.
constexpr size_t kSnapshotBuffer = 524288;

// The frame, its text form and the picture; grown by the snapshots that
// need more and kept for later ones.
struct snapshot_buffers {
  std::mutex lock;
  uint8_t *frame = nullptr;
  size_t frame_cap = 0;
  char *text = nullptr;
  size_t text_cap = 0;
  uint8_t *jpeg = nullptr;
  size_t jpeg_cap = 0;
};

snapshot_buffers &buffers() {
  static snapshot_buffers b;
  return b;
}

// Makes *buf hold at least need bytes; false (buffer unchanged) when memory
// runs out.
template <class T>
bool reserve(T **buf, size_t *cap, size_t need) {
  if (*cap >= need) return true;
  T *grown = static_cast<T *>(realloc(*buf, need));
  if (grown == nullptr) return false;
  *buf = grown;
  *cap = need;
  return true;
}

// Room for the JPEG of the key frame's picture: its raw 4:2:0 size, which a
// JPEG at the snapshot quality stays below, plus its headers.
size_t jpeg_capacity(const mcard_sample &s) {
  mp4_sample probe{s.size, s.data, 1, 0};
  mp4_h264 sets{};
  uint32_t width = 0;
  uint32_t height = 0;
  const bool sized = mcard_read_sps_pps(&sets, &probe) == 0 &&
                     mfmt_video_h264_decode_sps(sets.sps.list->data, sets.sps.list->len, &width, &height) == 0;
  mp4_h264_clear(&sets);
  const uint64_t picture = sized ? uint64_t{width} * height * 3 / 2 + 65536 : 0;
  return picture > kSnapshotBuffer && picture < INT32_MAX ? static_cast<size_t>(picture) : kSnapshotBuffer;
}

}  // namespace

int mcard_file_save(const char *name, const void *data, uint32_t len, uint32_t flags) {
  if (name == nullptr || name[0] == '\0' || data == nullptr) return -1;
  FILE *fp = fopen(name, "wb");
  if (fp == nullptr) return -1;
  const bool lock = (flags & 1) != 0;
  if (lock && file_flock(fileno(fp), FILE_LOCK_EX) != 0) {
    fclose(fp);
    return -1;
  }
  const size_t written = fwrite(data, 1, len, fp);
  const bool flushed = fflush(fp) == 0;
  if (lock) file_flock(fileno(fp), FILE_LOCK_UN);
  const bool closed = fclose(fp) == 0;
  return written == len && flushed && closed ? 0 : -1;
}

int mcard_data_save_snapshot(mcard_vfile *vfile) {
  const time_t when = static_cast<time_t>(vfile->seg.start_time / 1000);
  struct tm t {};
  localtime_r(&when, &t);
  char day_dir[256];
  char failed[256];
  const int level = mcard__day_dir(vfile, "snapshot", t, day_dir, sizeof day_dir, failed);
  if (level == 1) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) failed when dir_make(%s) %s:%d\r\n",
             static_cast<void *>(vfile), failed);
    return -1;
  }
  if (level == 2) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) failed when dir_make(%s). %s:%d\r\n",
             static_cast<void *>(vfile), failed);
    return -1;
  }
  char name[512];  // the day directory is below 256 characters
  if (!mcard__fits(snprintf(name, sizeof name, "%s%s%02d_%02d_%02d.jpg", day_dir, "/", t.tm_hour, t.tm_min, t.tm_sec),
                   sizeof name))
    return -1;

  const mcard_sample &s = vfile->sample;
  // The text form takes four characters for every three bytes.
  const size_t text_need = static_cast<size_t>(s.size) / 3 * 4 + 8;
  const size_t jpeg_need = jpeg_capacity(s);
  snapshot_buffers &b = buffers();
  std::lock_guard<std::mutex> guard(b.lock);
  if (!reserve(&b.frame, &b.frame_cap, std::max<size_t>(s.size, 1)) || !reserve(&b.text, &b.text_cap, text_need) ||
      !reserve(&b.jpeg, &b.jpeg_cap, jpeg_need)) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) faield when malloc(%d). %s:%d\r\n",
             static_cast<void *>(vfile), static_cast<int>(std::max({static_cast<size_t>(s.size), text_need, jpeg_need})));
    return -1;
  }
  memcpy(b.frame, s.data, s.size);
  mcard_avcc_to_annexb(b.frame, static_cast<int32_t>(s.size));
  const long text_len = corvex64_encode(b.frame, static_cast<long>(s.size), b.text, static_cast<long>(b.text_cap));
  if (text_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) failed when corvex64_encode() %s:%d\r\n",
             static_cast<void *>(vfile));
    return -1;
  }
  int32_t jpeg_len = static_cast<int32_t>(b.jpeg_cap);
  if (mh264_jpg_decode(MH264_JPG_TYPE_JPEG, b.text, static_cast<int32_t>(text_len), b.jpeg, &jpeg_len) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) failed when mh264_jpg_decode(). %s:%d\r\n",
             static_cast<void *>(vfile));
    return -1;
  }
  if (mcard_file_save(name, b.jpeg, static_cast<uint32_t>(jpeg_len), 0) == 0) mcard__progress_snapshot_written();
  return 0;
}
