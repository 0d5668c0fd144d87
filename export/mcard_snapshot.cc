// Snapshots: the first key frame of a segment the camera marked, as a JPEG
// in a folder per day beside the recordings.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/base64.h"
#include "core/file.h"
#include "core/printf_ex.h"
#include "export/mcard_progress.h"
#include "export/mcard_vfile.h"
#include "media/mh264_jpg.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

constexpr int32_t kSnapshotBuffer = 524288;

// The frame (then the picture) and its text form; made by the first
// snapshot and kept for later ones.
struct snapshot_buffers {
  std::mutex lock;
  uint8_t *frame = nullptr;
  char *text = nullptr;
};

snapshot_buffers &buffers() {
  static snapshot_buffers b;
  return b;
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

  snapshot_buffers &b = buffers();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.frame == nullptr || b.text == nullptr) {
    free(b.frame);
    free(b.text);
    b.frame = static_cast<uint8_t *>(malloc(kSnapshotBuffer));
    b.text = static_cast<char *>(malloc(kSnapshotBuffer));
    if (b.frame == nullptr || b.text == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) faield when malloc(%d). %s:%d\r\n",
               static_cast<void *>(vfile), kSnapshotBuffer);
      free(b.frame);
      free(b.text);
      b.frame = nullptr;
      b.text = nullptr;
      return -1;
    }
  }
  // Records are below 524288 bytes, so the frame always fits.
  const mcard_sample &s = vfile->sample;
  memcpy(b.frame, s.data, s.size);
  mcard_avcc_to_annexb(b.frame, static_cast<int32_t>(s.size));
  const long text_len = corvex64_encode(b.frame, static_cast<long>(s.size), b.text, kSnapshotBuffer);
  if (text_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) failed when corvex64_encode() %s:%d\r\n",
             static_cast<void *>(vfile));
    return -1;
  }
  int32_t jpeg_len = kSnapshotBuffer;
  if (mh264_jpg_decode(MH264_JPG_TYPE_JPEG, b.text, static_cast<int32_t>(text_len), b.frame, &jpeg_len) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot(vfile:%p) failed when mh264_jpg_decode(). %s:%d\r\n",
             static_cast<void *>(vfile));
    return -1;
  }
  if (mcard_file_save(name, b.frame, static_cast<uint32_t>(jpeg_len), 0) == 0) mcard__progress_snapshot_written();
  return 0;
}
