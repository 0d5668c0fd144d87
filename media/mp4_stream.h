// The open file under an MP4 handle: a descriptor with a list of pieces
// still to be written.
//
// A write by copy gathers its bytes in the stream's own buffer, so the
// caller may reuse its memory at once; a write by reference only notes
// where the bytes lie, and the caller keeps them as they are until the next
// flush, seek or close (or a failure), which hands every piece noted to the
// system in one gathering write. Pieces also go out by themselves once
// they hold 1 MiB or number 1024, or the own buffer is full; a copying
// write of a buffer's worth or more goes out at once from the caller's
// memory. The first failed write is kept: every later write, flush or
// close returns its error number without touching the file again.
#ifndef MEDIA_MP4_STREAM_H
#define MEDIA_MP4_STREAM_H

#include <cstddef>
#include <cstdint>

#include "platform/fs.h"

struct mp4_stream {
  int fd = -1;
  uint8_t *buf = nullptr;  // bytes copied in, not yet written
  size_t fill = 0;
  os_fs_piece *pieces = nullptr;  // what goes out next, in file order: into buf or the caller's memory
  size_t count = 0;
  size_t pending = 0;  // bytes the pieces hold
  uint64_t pos = 0;  // file position of the next byte written or read
  int failed = 0;    // errno of the first failed write
};

// Creates name for writing: never an existing file, never through a link.
// Opens name for reading. Return 0, or the errno.
int mp4_stream_create(mp4_stream *s, const char *name);
int mp4_stream_open_read(mp4_stream *s, const char *name);

// Return 0, or the errno of the failing step (the first failure's once a
// write failed).
int mp4_stream_write(mp4_stream *s, const void *data, size_t len);
// By reference: data must stay unchanged until the next flush, seek or
// close of s returns (or this or a later write fails).
int mp4_stream_write_ref(mp4_stream *s, const void *data, size_t len);
// Writes every piece noted.
int mp4_stream_flush(mp4_stream *s);
// Flushes, then moves to offset from the start.
int mp4_stream_seek(mp4_stream *s, uint64_t offset);
// Reads exactly len bytes (EIO when the file ends first).
int mp4_stream_read(mp4_stream *s, void *data, size_t len);
// The size of the file as the system has it.
int mp4_stream_size(const mp4_stream *s, uint64_t *size);

// Flushes and closes; the stream is empty afterwards in every case. Returns 0, or the errno of the first failure.
int mp4_stream_close(mp4_stream *s);

#endif  // MEDIA_MP4_STREAM_H
