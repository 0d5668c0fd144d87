#include "media/mp4_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

namespace {

// Small enough to stay in the processor's cache between two writes; page
// aligned, and written whole, so that the system is handed whole pages.
constexpr size_t kGather = 256 * 1024;
constexpr size_t kPage = 4096;

int err_or_io() { return errno != 0 ? errno : EIO; }

int fail(mp4_stream *s, int err) {
  if (s->failed == 0) s->failed = err;
  return s->failed;
}

// Hands the gathered bytes and then data (len may be 0) to the system.
int put(mp4_stream *s, const void *data, size_t len) {
  const os_fs_piece pieces[2] = {{s->buf, s->fill}, {data, len}};
  errno = 0;
  if (os_fs_write_pieces(s->fd, pieces, len != 0 ? 2 : 1) != 0) return fail(s, err_or_io());
  s->fill = 0;
  return 0;
}

}  // namespace

int mp4_stream_create(mp4_stream *s, const char *name) {
  *s = mp4_stream{};
  s->buf = static_cast<uint8_t *>(aligned_alloc(kPage, kGather));
  if (s->buf == nullptr) return ENOMEM;
  errno = 0;
  s->fd = os_fs_create(OS_FS_CWD, name, 0644);
  if (s->fd < 0) {
    const int err = err_or_io();
    free(s->buf);
    *s = mp4_stream{};
    return err;
  }
  return 0;
}

int mp4_stream_open_read(mp4_stream *s, const char *name) {
  *s = mp4_stream{};
  errno = 0;
  s->fd = os_fs_open_read(OS_FS_CWD, name);
  return s->fd < 0 ? err_or_io() : 0;
}

int mp4_stream_write(mp4_stream *s, const void *data, size_t len) {
  if (s->failed != 0) return s->failed;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t left = len; left != 0;) {
    if (s->fill == 0 && left >= kGather) {
      // Whole buffers' worth go out from the caller's memory.
      const size_t whole = left - left % kGather;
      if (put(s, p, whole) != 0) return s->failed;
      p += whole;
      left -= whole;
      continue;
    }
    const size_t take = left < kGather - s->fill ? left : kGather - s->fill;
    memcpy(s->buf + s->fill, p, take);
    s->fill += take;
    p += take;
    left -= take;
    if (s->fill == kGather && put(s, nullptr, 0) != 0) return s->failed;
  }
  s->pos += len;
  return 0;
}

int mp4_stream_flush(mp4_stream *s) {
  if (s->failed != 0) return s->failed;
  return s->fill != 0 ? put(s, nullptr, 0) : 0;
}

int mp4_stream_seek(mp4_stream *s, uint64_t offset) {
  if (mp4_stream_flush(s) != 0) return s->failed;
  errno = 0;
  if (os_fs_seek(s->fd, offset) != 0) return err_or_io();
  s->pos = offset;
  return 0;
}

int mp4_stream_read(mp4_stream *s, void *data, size_t len) {
  errno = 0;
  if (os_fs_read_all(s->fd, data, len) != 0) return err_or_io();
  s->pos += len;
  return 0;
}

int mp4_stream_size(const mp4_stream *s, uint64_t *size) {
  errno = 0;
  return os_fs_size(s->fd, size) != 0 ? err_or_io() : 0;
}

int mp4_stream_close(mp4_stream *s) {
  if (s->fd < 0) return 0;
  int err = s->buf != nullptr ? mp4_stream_flush(s) : 0;
  errno = 0;
  if (os_fs_close(s->fd) != 0 && err == 0) err = err_or_io();
  free(s->buf);
  *s = mp4_stream{};
  return err;
}
