// Output files of the recording export: opening one per run of segments in
// the folder of temporaries, and moving it into its day folder, named after
// its start time and length, when it closes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard_progress.h"
#include "export/mcard_vfile.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

void close_day(mcard_vfile *vfile) {
  if (vfile->day >= 0) os_fs_close(vfile->day);
  vfile->day = -1;
}

// Removes the temporary; a failure is logged.
void remove_temp(mcard_vfile *vfile) {
  if (os_fs_remove(vfile->out->temp, vfile->temp_name.c_str(), false) != 0 && errno != ENOENT) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_destroy(filename:%s/%s) failed when DeleteFile(), err[%lu] %s:%d\n",
             vfile->out->temp_name.c_str(), vfile->temp_name.c_str(), static_cast<unsigned long>(errno));
  }
  vfile->temp_name.clear();
}

}  // namespace

std::string mcard__serial_text(const mcard_vfile *vfile) {
  if (vfile->serial == nullptr || vfile->serial->data == nullptr) return std::string();
  return std::string(vfile->serial->data, vfile->serial->len);
}

void mcard_file_create(mcard_vfile *vfile) {
  vfile->new_file = 0;
  vfile->sample_bytes = 0;
  const time_t start = static_cast<time_t>(vfile->seg.start_time / 1000);
  localtime_r(&start, &vfile->start_tm);
  vfile->time_base = vfile->sample.time_stamp;
  vfile->last_ts = vfile->time_base;

  close_day(vfile);
  vfile->day = mcard__out_day(vfile->out, mcard__serial_text(vfile).c_str(), "video", vfile->start_tm,
                              &vfile->day_path);
  if (vfile->day < 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_create() failed when dir_make(%s) %s:%d\n",
             vfile->day_path.c_str());
    return;
  }
  char stem[32];
  snprintf(stem, sizeof stem, "cid%u_sid%ld", vfile->owner_field, 0L);
  vfile->temp_name = mcard__out_temp_name(vfile->out, stem, vfile->fmt);
  // The writer opens by name: the name goes through the folder of
  // temporaries itself, which only this user may enter.
  const std::string by_name = std::string(vfile->out->temp_path) + "/" + vfile->temp_name;
  if (vfile->mp4 == nullptr) vfile->mp4 = mp4_file_create(by_name.c_str(), "wb", 2);
  if (vfile->mp4 == nullptr) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_create(filename:%s/%s) failed when fopen() or mp4_file_create() %s:%d\n",
             vfile->out->temp_name.c_str(), vfile->temp_name.c_str());
    mcard__out_failed(vfile->out, MCARD_FAIL_CREATE, err);
    mcard_file_destroy(vfile);
  }
}

void mcard_file_destroy(mcard_vfile *vfile) {
  const bool in_minutes = vfile->minutes != 0;
  const int length = static_cast<int>(in_minutes ? vfile->minutes : vfile->duration / 1000);
  const char *unit = in_minutes ? "min" : "sec";
  vfile->new_file = 1;
  vfile->duration = 0;
  // The next file counts its own minutes: a file that breaks in its first
  // segment is not named with the previous file's length.
  vfile->minutes = 0;

  bool closed = false;
  bool finished = true;
  if (vfile->mp4 != nullptr) {
    const int32_t rc = mp4_file_destroy(vfile->mp4);
    if (rc != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_file_destroy(filename:%s/%s) failed when mp4_file_destroy(). %s:%d\n",
               vfile->out->temp_name.c_str(), vfile->temp_name.c_str());
      mcard__out_failed(vfile->out, MCARD_FAIL_WRITE, rc > 0 ? rc : EIO);
      finished = false;
    }
    mp4_h264_clear(&vfile->h264);
    mp4_aac_clear(&vfile->aac);
    vfile->audio = nullptr;
    vfile->video = nullptr;
    vfile->mp4 = nullptr;
    closed = true;
  }
  if (vfile->temp_name.empty()) {
    close_day(vfile);
    return;
  }
  if (vfile->sample_bytes == 0 || !finished || !closed || vfile->day < 0) {
    // A file without a finished header opens in no player: it goes too.
    if (!finished) {
      PX_STAMP(g_px, PX_WARN, "mcard",
               "[%s] warn: mcard_file_destroy(filename:%s/%s) removed the file it could not finish. %s:%d\n",
               vfile->out->temp_name.c_str(), vfile->temp_name.c_str());
    }
    remove_temp(vfile);
    close_day(vfile);
    return;
  }

  const struct tm &t = vfile->start_tm;
  char final_name[128];
  snprintf(final_name, sizeof final_name, "%04d-%02d-%02d_%02d%02d%02d_%d%s.%s", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, length, unit, vfile->fmt);
  int rc = os_fs_rename(vfile->out->temp, vfile->temp_name.c_str(), vfile->day, final_name, false);
  for (int counter = 1; rc != 0 && errno == EEXIST && counter < 100000; ++counter) {
    snprintf(final_name, sizeof final_name, "%04d-%02d-%02d_%02d%02d%02d_%d%s(%d).%s", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, length, unit, counter, vfile->fmt);
    rc = os_fs_rename(vfile->out->temp, vfile->temp_name.c_str(), vfile->day, final_name, false);
  }
  if (rc != 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_destroy(filename:%s/%s) failed when rename(), new filename[%s/%s] %s:%d\n",
             vfile->out->temp_name.c_str(), vfile->temp_name.c_str(), vfile->day_path.c_str(), final_name);
    mcard__out_failed(vfile->out, MCARD_FAIL_RENAME, err);
    remove_temp(vfile);
    close_day(vfile);
    return;
  }
  ++vfile->out->result->files_written;
  mcard__progress_file_written();
  vfile->temp_name.clear();
  close_day(vfile);
}
