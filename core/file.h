// Whole-file load with optional locking, and the first-byte file lock.
//
// The lock is an advisory record lock on the file's first byte: it keeps
// out other processes that lock the same file; it is the only cross-process
// coordination of file access. No other shared state.
#ifndef CORE_FILE_H
#define CORE_FILE_H

#include <cstdint>

// file_flock operations (the BSD values).
enum : int {
  FILE_LOCK_SH = 1,
  FILE_LOCK_EX = 2,
  FILE_LOCK_NB = 4,  // added to FILE_LOCK_SH or FILE_LOCK_EX: fail at once
  FILE_LOCK_UN = 8,
};

// file_load flags.
enum : uint32_t {
  FILE_LOAD_LOCK = 1,  // wait until no other process holds a write lock
};

// Loads the whole file `name` into a new buffer with a zero byte after the
// data; stores the size in *len when len is given. Returns the buffer,
// released with file_unload, or null: for a missing name, a file that
// cannot be opened or locked, a directory, an empty file or one of 2 GiB or
// more (these two without a message), a failed read.
char *file_load(const char *name, uint32_t *len, uint32_t flags);

// Releases a buffer from file_load. Returns 0, or -1 when data is null.
int file_unload(void *data);

// Always first drops this process's lock on the first byte of fd, then
// takes it as `op` says: FILE_LOCK_SH or FILE_LOCK_EX, waiting unless
// FILE_LOCK_NB is added; FILE_LOCK_UN (optionally with FILE_LOCK_NB) only
// unlocks. An exclusive lock needs fd open for writing. Returns 0, or -1
// with errno EINVAL for an unknown operation or a lock not granted.
int file_flock(int fd, int op);

#endif  // CORE_FILE_H
