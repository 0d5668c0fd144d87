// Snapshots: the first key frame of a segment the camera marked, as a JPEG
// in a folder per day beside the recordings.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/printf_ex.h"
#include "export/record/mcard_hash.h"
#include "export/engine/mcard_progress.h"
#include "export/engine/mcard_recording.h"
#include "export/engine/mcard_snapshot.h"
#include "media/h264_sps.h"
#include "media/jpeg_exif.h"
#include "media/mh264_jpg.h"
#include "platform/fs.h"
#include "platform/os.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The least JPEG capacity; larger pictures get room for their size.
constexpr size_t kSnapshotBuffer = 524288;

// Makes *buf hold at least need bytes; false (buffer unchanged) when memory
// runs out.
template <class T>
bool reserve(T **buf, size_t *cap, size_t need) {
  // Buffers only grow, so a set reused for several pictures settles at the largest need. The
  // result of realloc goes to a separate pointer because the old block is still owned by *buf when
  // it fails.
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
  // Both steps must succeed for the size to count; otherwise the least capacity is used. A
  // 2560x1440 picture needs 5529600 + 65536 = 5595136 bytes, while 640x360 comes to 411136 and
  // gets the 524288 floor.
  const bool sized = mcard_read_sps_pps(&sets, &probe) == 0 &&
                     mfmt_video_h264_decode_sps(sets.sps.list->data, sets.sps.list->len, &width, &height) == 0;
  // Cleared only after the size is read, since the decoder works on the bytes the list holds, and
  // on the failure path as well.
  mp4_h264_clear(&sets);
  const uint64_t picture = sized ? uint64_t{width} * height * 3 / 2 + 65536 : 0;
  // The upper bound is there because the JPEG decoder takes its capacity as a signed 32-bit
  // number.
  return picture > kSnapshotBuffer && picture < INT32_MAX ? static_cast<size_t>(picture) : kSnapshotBuffer;
}

}  // namespace

// A failure is only logged: a file with the wrong time is still worth keeping.
void mcard_set_file_time(mcard_out *out, const std::string &temp, uint64_t unix_ms) {
  if (os_fs_set_mtime(out->temp, temp.c_str(), unix_ms) != 0) {
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_set_file_time(%s/%s) failed when utimensat() with syserr[%s] %s:%d\n",
             out->temp_name.c_str(), temp.c_str(), strerror(errno));
  }
}

// At 8:05:09 counter 0 gives 08_05_09.jpg and counter 2 gives 08_05_09(2).jpg.
std::string mcard_snapshot_name(const struct tm &t, int counter) {
  char name[48];
  if (counter == 0) {
    snprintf(name, sizeof name, "%02d_%02d_%02d.jpg", t.tm_hour, t.tm_min, t.tm_sec);
  } else {
    snprintf(name, sizeof name, "%02d_%02d_%02d(%d).jpg", t.tm_hour, t.tm_min, t.tm_sec, counter);
  }
  return name;
}

// Writes the whole file under a temporary name and then renames it into the day folder, so a
// failed write leaves no partial file under a final name. Every failure is reported through
// mcard__out_failed, and a temporary file that was created is removed. The caller keeps ownership
// of the day handle, and learns from final_name which name was free.
int mcard_file_save(mcard_out *out, int day, std::string (*name_of)(const struct tm &, int), const struct tm &t,
                    const void *data, uint32_t len, uint64_t mtime_ms, std::string *final_name) {
  const std::string temp = mcard__out_temp_name(out, "snapshot", "jpg");
  const int fd = os_fs_create(out->temp, temp.c_str(), 0644);
  if (fd < 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_save(%s/%s) failed when open() with syserr[%s] %s:%d\n",
             out->temp_name.c_str(), temp.c_str(), strerror(err));
    mcard__out_failed(out, MCARD_FAIL_CREATE, err, out->temp_name + "/" + temp);
    return -1;
  }
  const int wrote = os_fs_write_all(fd, data, len);
  // Saved before the close can overwrite it. The close's own error is used only when the write
  // went well, so the first cause is the one reported.
  int err = errno;
  const int closed = os_fs_close(fd);
  if (closed != 0 && wrote == 0) err = errno;
  if (wrote != 0 || closed != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_save(%s/%s) failed when write() with syserr[%s] %s:%d\n",
             out->temp_name.c_str(), temp.c_str(), strerror(err));
    mcard__out_failed(out, MCARD_FAIL_WRITE, err, out->temp_name + "/" + temp);
    os_fs_remove(out->temp, temp.c_str(), false);
    return -1;
  }
  // Set before the rename, so the file appears in the day folder with its time already in place.
  mcard_set_file_time(out, temp, mtime_ms);
  // A name taken (a snapshot of the same second, also the repeated hour of
  // the night the clocks go back) gets the next counter: nothing is lost.
  *final_name = name_of(t, 0);
  int rc = os_fs_rename(out->temp, temp.c_str(), day, final_name->c_str(), false);
  // Only a taken name leads to another try; any other error ends the loop at once. errno is tested
  // straight after the rename, before name_of runs.
  for (int counter = 1; rc != 0 && errno == EEXIST && counter < 100000; ++counter) {
    *final_name = name_of(t, counter);
    rc = os_fs_rename(out->temp, temp.c_str(), day, final_name->c_str(), false);
  }
  if (rc != 0) {
    err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_save(%s) failed when rename() with syserr[%s] %s:%d\n",
             final_name->c_str(), strerror(err));
    mcard__out_failed(out, MCARD_FAIL_RENAME, err, *final_name);
    os_fs_remove(out->temp, temp.c_str(), false);
    return -1;
  }
  return 0;
}

mcard_snapshot_buffers::~mcard_snapshot_buffers() {
  free(frame);
  free(text);
  free(jpeg);
}

// Turns a key frame into a JPEG in memory, touching no file: a copy of the payload is converted to
// start codes, encoded as text, decoded to a JPEG, and given its EXIF data. The buffers belong to
// the caller and can serve many pictures; their contents are overwritten by each call.
int mcard_snapshot_make(mcard_snapshot_buffers *b, const std::string &serial, const mcard_sample &s,
                        std::vector<uint8_t> *jpeg) {
  // The text form takes four characters for every three bytes.
  const size_t text_need = static_cast<size_t>(s.size) / 3 * 4 + 8;
  const size_t jpeg_need = jpeg_capacity(s);
  // Asking for at least one byte makes sure the frame buffer exists even for an empty payload.
  if (!reserve(&b->frame, &b->frame_cap, std::max<size_t>(s.size, 1)) || !reserve(&b->text, &b->text_cap, text_need) ||
      !reserve(&b->jpeg, &b->jpeg_cap, jpeg_need)) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() faield when malloc(%d). %s:%d\n",
             static_cast<int>(std::max({static_cast<size_t>(s.size), text_need, jpeg_need})));
    return -1;
  }
  // The conversion works in place, so it is done on a copy and the sample keeps its length
  // prefixes.
  memcpy(b->frame, s.data, s.size);
  mcard_avcc_to_annexb(b->frame, static_cast<int32_t>(s.size));
  const long text_len = corvex64_encode(b->frame, static_cast<long>(s.size), b->text, static_cast<long>(b->text_cap));
  if (text_len <= 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() failed when corvex64_encode() %s:%d\n");
    return -1;
  }
  // Passed in as the capacity and read back as the length of the picture.
  int32_t jpeg_len = static_cast<int32_t>(b->jpeg_cap);
  if (mh264_jpg_decode(MH264_JPG_TYPE_JPEG, b->text, static_cast<int32_t>(text_len), b->jpeg, &jpeg_len) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() failed when mh264_jpg_decode(). %s:%d\n");
    return -1;
  }
  // The picture carries the time it was taken and the camera that took it.
  jpeg_exif_info exif;
  exif.taken_ms = s.time_stamp;
  const time_t taken = static_cast<time_t>(s.time_stamp / 1000);
  struct tm local {};
  localtime_r(&taken, &local);
  // The offset in force at the moment of the picture, not today's, so a summer picture exported in
  // winter keeps its summer offset.
  exif.utc_offset_s = static_cast<int32_t>(local.tm_gmtoff);
  exif.make = "Camera";
  exif.model = serial;
  exif.serial = serial;
  if (jpeg_add_exif(b->jpeg, static_cast<size_t>(jpeg_len), exif, jpeg) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_data_save_snapshot() failed when jpeg_add_exif(). %s:%d\n");
    return -1;
  }
  return 0;
}

// The segment's start picks the day folder and the name, while the time of the picture itself
// becomes the file's time. Returns -2 when the folder or the file cannot be made, which sets it
// apart from the -1 mcard_data_save_snapshot returns when no picture could be made.
int mcard_snapshot_save(mcard_out *out, const std::string &serial, uint64_t start_ms, uint64_t taken_ms,
                        const mcard_seg_key *key, const std::vector<uint8_t> &jpeg) {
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
  mcard_record_file rec;
  rec.card = out->card;
  rec.serial = serial;
  rec.name = serial + "/snapshot/" + mcard_day_name(start_ms) + "/";
  rec.kind = MCARD_KIND_SNAPSHOT;
  rec.written_ms = os_clock_utc_ms();
  if (key != nullptr) rec.segments.push_back(*key);
  std::string name;
  if (mcard_file_save(out, day, mcard_snapshot_name, t, jpeg.data(), static_cast<uint32_t>(jpeg.size()), taken_ms,
                      &name) != 0) {
    os_fs_close(day);
    return -2;
  }
  ++out->result->snapshots_written;
  out->progress->snapshot_written();
  // The record held only the folder until now, because the file name is not known before the
  // rename has settled its counter.
  rec.name += name;
  rec.size = jpeg.size();
  rec.digest_algorithm = out->digest_algorithm;
  rec.digest = mcard_hash_bytes(rec.digest_algorithm, jpeg.data(), jpeg.size());
  // Only a file that made it into the record is read back. Neither step changes the return value:
  // the snapshot is already saved and counted.
  if (mcard__out_record_file(out, rec) == 0) mcard__out_read_back(out, day, name, rec);
  mcard__out_copy(out, day, name, rec, "snapshot", t, taken_ms,
                  [&t](int counter) { return mcard_snapshot_name(t, counter); });
  // The day handle stays open until here because the read-back and the copy both use it.
  os_fs_close(day);
  return 0;
}

int mcard_data_save_snapshot(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_sample &s,
                             const mcard_seg_key *key) {
  mcard_snapshot_buffers buffers;
  std::vector<uint8_t> jpeg;
  if (mcard_snapshot_make(&buffers, serial, s, &jpeg) != 0) return -1;
  return mcard_snapshot_save(out, serial, start_ms, s.time_stamp, key, jpeg);
}

// Records a snapshot that could not be made, under the name it would have had with counter 0. Size
// and digest are not set, as there is no file to take them from.
void mcard_snapshot_missing(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_seg_key &key) {
  ++out->result->snapshots_failed;
  out->progress->snapshot_failed();
  const time_t when = static_cast<time_t>(start_ms / 1000);
  struct tm t {};
  localtime_r(&when, &t);
  mcard_record_file rec;
  rec.card = out->card;
  rec.serial = serial;
  rec.name = serial + "/snapshot/" + mcard_day_name(start_ms) + "/" + mcard_snapshot_name(t, 0);
  rec.kind = MCARD_KIND_SNAPSHOT;
  rec.written_ms = os_clock_utc_ms();
  rec.segments.push_back(key);
  // Each folder's record knows the snapshot is missing, not forgotten.
  for (mcard_out *o = out; o != nullptr; o = o->copy) {
    std::string why;
    // The record is shared by the whole chain of copies, so the card is set anew for each folder.
    // A folder without a record is skipped, and a failure counts against that folder's own result
    // while the loop goes on.
    rec.card = o->card;
    if (o->record != nullptr && mcard_record_add_missing(o->record, rec, &why) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) failed when recorded missing: %s %s:%d\n",
               rec.name.c_str(), why.c_str());
      ++o->result->manifest_failed;
    }
  }
}
