#include "media/mp4_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"

namespace {

// Small enough to stay in the processor's cache between two writes; page
// aligned.
constexpr size_t kGather = 256 * 1024;
constexpr size_t kPage = 4096;
// Pieces go out once they hold this much: one call per few dozen samples,
// while what they point into is still likely in the cache.
constexpr size_t kFlushAt = 1024 * 1024;
// The most pieces one call of the system takes here; one more is room for
// a large copying write that goes out with them.
constexpr size_t kMaxPieces = 1024;

int err_or_io() { return errno != 0 ? errno : EIO; }

int fail(mp4_stream *s, int err) {
  if (s->failed == 0) s->failed = err;
  return s->failed;
}

// Hands the pieces and then data (len may be 0) to the system. Nothing
// stays noted afterwards, written or not.
int put(mp4_stream *s, const void *data, size_t len) {
  size_t n = s->count;
  if (len != 0) s->pieces[n++] = os_fs_piece{data, len};
  errno = 0;
  const int rc = n != 0 ? os_fs_write_pieces(s->fd, s->pieces, n) : 0;
  s->count = 0;
  s->fill = 0;
  s->pending = 0;
  return rc != 0 ? fail(s, err_or_io()) : 0;
}

// Notes a piece; writes the pieces when they are enough for one call.
int note(mp4_stream *s, const void *data, size_t len) {
  os_fs_piece *last = s->count != 0 ? &s->pieces[s->count - 1] : nullptr;
  if (last != nullptr && static_cast<const uint8_t *>(last->data) + last->len == data) {
    last->len += len;
  } else {
    s->pieces[s->count++] = os_fs_piece{data, len};
  }
  s->pending += len;
  s->pos += len;
  return s->pending >= kFlushAt || s->count == kMaxPieces ? put(s, nullptr, 0) : 0;
}

}  // namespace

int mp4_stream_create(mp4_stream *s, const char *name) {
  *s = mp4_stream{};
  s->buf = static_cast<uint8_t *>(aligned_alloc(kPage, kGather));
  s->pieces = static_cast<os_fs_piece *>(malloc((kMaxPieces + 1) * sizeof(os_fs_piece)));
  if (s->buf == nullptr || s->pieces == nullptr) {
    free(s->buf);
    free(s->pieces);
    *s = mp4_stream{};
    return ENOMEM;
  }
  errno = 0;
  s->fd = os_fs_create(OS_FS_CWD, name, 0644);
  if (s->fd < 0) {
    const int err = err_or_io();
    free(s->buf);
    free(s->pieces);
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
  if (len >= kGather) {
    // Too large to copy cheaply: it goes out now, behind what is noted.
    if (put(s, p, len) != 0) return s->failed;
    s->pos += len;
    return 0;
  }
  for (size_t left = len; left != 0;) {
    const size_t take = left < kGather - s->fill ? left : kGather - s->fill;
    memcpy(s->buf + s->fill, p, take);
    const bool full = (s->fill += take) == kGather;
    if (note(s, s->buf + s->fill - take, take) != 0) return s->failed;
    // The buffer is reused only once what points into it went out.
    if (full && s->fill != 0 && put(s, nullptr, 0) != 0) return s->failed;
    p += take;
    left -= take;
  }
  return 0;
}

int mp4_stream_write_ref(mp4_stream *s, const void *data, size_t len) {
  if (s->failed != 0) return s->failed;
  return len != 0 ? note(s, data, len) : 0;
}

int mp4_stream_flush(mp4_stream *s) {
  if (s->failed != 0) return s->failed;
  return s->count != 0 ? put(s, nullptr, 0) : 0;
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
  free(s->pieces);
  *s = mp4_stream{};
  return err;
}
