// Snapshots: the first key frame of a segment the camera marked, as a JPEG
// in a folder per day beside the recordings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/base64.h"
#include "core/printf_ex.h"
#include "export/mcard_progress.h"
#include "export/mcard_recording.h"
#include "media/mh264_jpg.h"
#include "platform/fs.h"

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

int mcard_file_save(mcard_out *out, int day, const char *name, const void *data, uint32_t len) {
  const std::string temp = mcard__out_temp_name(out, "snapshot", "jpg");
  const int fd = os_fs_create(out->temp, temp.c_str(), 0644);
  if (fd < 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_save(%s/%s) failed when open() with syserr[%s] %s:%d\n",
             out->temp_name.c_str(), temp.c_str(), strerror(err));
    mcard__out_failed(out, MCARD_FAIL_CREATE, err);
    return -1;
  }
  const int wrote = os_fs_write_all(fd, data, len);
  int err = errno;
  const int closed = os_fs_close(fd);
  if (closed != 0 && wrote == 0) err = errno;
  if (wrote != 0 || closed != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_save(%s/%s) failed when write() with syserr[%s] %s:%d\n",
             out->temp_name.c_str(), temp.c_str(), strerror(err));
    mcard__out_failed(out, MCARD_FAIL_WRITE, err);
    os_fs_remove(out->temp, temp.c_str(), false);
    return -1;
  }
  // A second snapshot of the same second replaces the first.
  if (os_fs_rename(out->temp, temp.c_str(), day, name, true) != 0) {
    err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_save(%s) failed when rename() with syserr[%s] %s:%d\n",
             name, strerror(err));
    mcard__out_failed(out, MCARD_FAIL_RENAME, err);
    os_fs_remove(out->temp, temp.c_str(), false);
    return -1;
  }
  return 0;
}

namespace {

// The current record's key frame as a JPEG named name in day. Returns 0,
// -1 when the frame gives no picture, -2 when the file failed (counted).
int encode_and_save(mcard_out *out, const mcard_sample &s, int day, const char *name) {
  snapshot_buffers &b = buffers();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.frame == nullptr || b.text == nullptr) {
    free(b.frame);
    free(b.text);
    b.frame = static_cast<uint8_t *>(malloc(kSnapshotBuffer));
    b.text = static_cast<char *>(malloc(kSnapshotBuffer));
    if (b.frame == nullptr || b.text == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() faield when malloc(%d). %s:%d\n",
               kSnapshotBuffer);
      free(b.frame);
      free(b.text);
      b.frame = nullptr;
      b.text = nullptr;
      return -1;
    }
  }
  // Records are below 524288 bytes, so the frame always fits.
  memcpy(b.frame, s.data, s.size);
  mcard_avcc_to_annexb(b.frame, static_cast<int32_t>(s.size));
  const long text_len = corvex64_encode(b.frame, static_cast<long>(s.size), b.text, kSnapshotBuffer);
  if (text_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() failed when corvex64_encode() %s:%d\n");
    return -1;
  }
  int32_t jpeg_len = kSnapshotBuffer;
  if (mh264_jpg_decode(MH264_JPG_TYPE_JPEG, b.text, static_cast<int32_t>(text_len), b.frame, &jpeg_len) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() failed when mh264_jpg_decode(). %s:%d\n");
    return -1;
  }
  if (mcard_file_save(out, day, name, b.frame, static_cast<uint32_t>(jpeg_len)) != 0) return -2;
  ++out->result->snapshots_written;
  mcard__progress_snapshot_written();
  return 0;
}

}  // namespace

int mcard_data_save_snapshot(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_sample &s) {
  const time_t when = static_cast<time_t>(start_ms / 1000);
  struct tm t {};
  localtime_r(&when, &t);
  std::string failed;
  const int day = mcard__out_day(out, serial.c_str(), "snapshot", t, &failed);
  if (day < 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() failed when dir_make(%s) %s:%d\n",
             failed.c_str());
    return -2;
  }
  char name[32];
  snprintf(name, sizeof name, "%02d_%02d_%02d.jpg", t.tm_hour, t.tm_min, t.tm_sec);
  const int rc = encode_and_save(out, s, day, name);
  os_fs_close(day);
  return rc;
}

