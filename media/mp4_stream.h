// The open file under an MP4 handle: a descriptor with a gathering buffer.
//
// Bytes are gathered and go out a full buffer at a time; whole buffers'
// worth of a large write go to the system straight from the caller's
// memory. (Handing every sample over from the caller's memory measured
// slower: the system then copies from memory no cache holds, and in pieces
// that end inside pages, where a copy into this small buffer is cheap.)
// The first failed write is kept: every later write, flush or close returns
// its error number without touching the file again.
#ifndef MEDIA_MP4_STREAM_H
#define MEDIA_MP4_STREAM_H

#include <cstddef>
#include <cstdint>

struct mp4_stream {
  int fd = -1;
  uint8_t *buf = nullptr;  // gathered bytes, not yet written
  size_t fill = 0;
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
int mp4_stream_flush(mp4_stream *s);
// Writes what was gathered, then moves to offset from the start.
int mp4_stream_seek(mp4_stream *s, uint64_t offset);
// Reads exactly len bytes (EIO when the file ends first).
int mp4_stream_read(mp4_stream *s, void *data, size_t len);
// The size of the file as the system has it.
int mp4_stream_size(const mp4_stream *s, uint64_t *size);

// Writes what was gathered and closes; the stream is empty afterwards in
// every case. Returns 0, or the errno of the first failure.
int mp4_stream_close(mp4_stream *s);

#endif  // MEDIA_MP4_STREAM_H
