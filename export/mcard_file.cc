// Output files of the recording export: opening one per run of segments,
// and naming it after its start time and length when it closes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/dir.h"
#include "core/printf_ex.h"
#include "export/mcard_progress.h"
#include "export/mcard_vfile.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

bool exists(const char *name) {
  struct stat st {};
  return stat(name, &st) == 0;
}

// Gives temp the name final unless a file of that name exists. Returns 0,
// -1 with errno EEXIST when it does, or -1 with another errno.
int rename_no_replace(const char *temp, const char *final_name) {
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, final_name, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: a check first, then a plain rename.
  if (exists(final_name)) {
    errno = EEXIST;
    return -1;
  }
  return rename(temp, final_name);
}

}  // namespace

bool mcard__fits(int n, size_t size) { return n >= 0 && static_cast<size_t>(n) < size; }

int mcard__dir_ensure(const char *dir) {
  struct stat st {};
  if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return dir_make(dir) == 0 ? 0 : -1;
}

int mcard__day_dir(const mcard_vfile *vfile, const char *kind, const struct tm &day, char *dir, size_t cap,
                   char failed[256]) {
  const char *out = vfile->path != nullptr && vfile->path[0] != '\0' ? vfile->path : ".";
  const char *serial = vfile->serial != nullptr && vfile->serial->data != nullptr ? vfile->serial->data : "";
  char serial_dir[256];
  char kind_dir[256];
  // A name cut to fit its buffer would put files elsewhere: it fails.
  const bool fits =
      mcard__fits(snprintf(serial_dir, sizeof serial_dir, "%s%s%s", out, "/", serial), sizeof serial_dir) &&
      mcard__fits(snprintf(kind_dir, sizeof kind_dir, "%s%s%s%s%s", out, "/", serial, "/", kind), sizeof kind_dir) &&
      mcard__fits(snprintf(dir, cap, "%s%s%s%s%s%s%04d-%02d-%02d", out, "/", serial, "/", kind, "/",
                           day.tm_year + 1900, day.tm_mon + 1, day.tm_mday),
                  cap);
  int level = 1;
  for (const char *d : {static_cast<const char *>(serial_dir), static_cast<const char *>(kind_dir),
                        static_cast<const char *>(dir)}) {
    if (d == dir) level = 2;
    if (!fits || mcard__dir_ensure(d) != 0) {
      snprintf(failed, 256, "%s", d);
      return level;
    }
  }
  return 0;
}

void mcard_file_create(mcard_vfile *vfile) {
  vfile->new_file = 0;
  vfile->sample_bytes = 0;
  const time_t start = static_cast<time_t>(vfile->seg.start_time / 1000);
  localtime_r(&start, &vfile->start_tm);
  vfile->time_base = vfile->sample.time_stamp;

  char failed[256];
  if (mcard__day_dir(vfile, "video", vfile->start_tm, vfile->date_dir, sizeof vfile->date_dir, failed) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_create(vfile:%p) failed when dir_make(%s) %s:%d\r\n",
             static_cast<void *>(vfile), failed);
    return;
  }

  vfile->file_index += 1;
  const bool temp_fits =
      mcard__fits(snprintf(vfile->temp_name, sizeof vfile->temp_name, "%s%scid%u_sid%ld_%llu", vfile->date_dir, "/",
                       vfile->owner_field, 0L, static_cast<unsigned long long>(vfile->file_index)),
              sizeof vfile->temp_name);
  if (!temp_fits) vfile->temp_name[0] = '\0';
  if (vfile->mp4 == nullptr) {
    vfile->mp4 = temp_fits ? mp4_file_create(vfile->temp_name, "wb", 2) : nullptr;
    if (vfile->mp4 == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_file_create(vfile:%p) failed when fopen() or mp4_file_create() %s:%d\r\n",
               static_cast<void *>(vfile));
      mcard_file_destroy(vfile);
      return;
    }
    // Sample time stamps count from the time base: the header's "recorded
    // on" times follow from it.
    mp4_file_set_start_time(vfile->mp4, vfile->time_base);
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
    if (mp4_file_destroy(vfile->mp4) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_file_destroy(vfile:%p, filename:%s) failed when mp4_file_destroy(). %s:%d\r\n",
               static_cast<void *>(vfile), vfile->temp_name);
      finished = false;
    }
    mp4_h264_clear(&vfile->h264);
    mp4_aac_clear(&vfile->aac);
    vfile->audio = nullptr;
    vfile->video = nullptr;
    vfile->mp4 = nullptr;
    closed = true;
  }
  if (vfile->temp_name[0] == '\0' || !exists(vfile->temp_name)) return;

  if (vfile->sample_bytes == 0 || !finished) {
    // A file without a finished header opens in no player: it goes too.
    if (unlink(vfile->temp_name) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_file_destroy(vfile:%p, filename:%s) failed when DeleteFile(), err[%lu] %s:%d\r\n",
               static_cast<void *>(vfile), vfile->temp_name, static_cast<unsigned long>(errno));
    } else if (!finished) {
      PX_STAMP(g_px, PX_WARN, "mcard",
               "[%s] warn: mcard_file_destroy(vfile:%p, filename:%s) removed the file it could not finish. %s:%d\r\n",
               static_cast<void *>(vfile), vfile->temp_name);
    }
    vfile->temp_name[0] = '\0';
    return;
  }
  if (!closed) return;

  const struct tm &t = vfile->start_tm;
  // The date directory is below 256 characters, so the names fit.
  char final_name[512];
  int n = snprintf(final_name, sizeof final_name, "%s%s%04d-%02d-%02d_%02d%02d%02d_%d%s.%s", vfile->date_dir, "/",
                   t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, length, unit, vfile->fmt);
  int rc = mcard__fits(n, sizeof final_name) ? rename_no_replace(vfile->temp_name, final_name) : -1;
  for (int counter = 1; rc != 0 && errno == EEXIST && counter < 100000; ++counter) {
    n = snprintf(final_name, sizeof final_name, "%s%s%04d-%02d-%02d_%02d%02d%02d_%d%s(%d).%s", vfile->date_dir, "/",
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, length, unit, counter,
                 vfile->fmt);
    rc = mcard__fits(n, sizeof final_name) ? rename_no_replace(vfile->temp_name, final_name) : -1;
  }
  if (rc != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_file_destroy(vfile:%p, filename:%s) failed when rename(), new filename[%s] %s:%d\r\n",
             static_cast<void *>(vfile), vfile->temp_name, final_name);
    return;
  }
  mcard__progress_file_written();
  vfile->temp_name[0] = '\0';
}
