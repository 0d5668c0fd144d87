/*
 * Reads a whole file into memory and provides the lock that can guard the read. file_load takes a
 * shared lock through file_flock before it asks for the size and drops it after the read, so size
 * and content belong together as far as writers honour the lock. The buffer comes from malloc,
 * belongs to the caller and goes back through file_unload.
 */
#include "core/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "platform/fs.h"
#include "platform/os.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mcore.file");

int file_flock(int fd, int op) {
  // This runs before op is looked at, so even a call that fails leaves the lock dropped. Changing
  // from shared to exclusive is therefore not one step: another process can take the lock in
  // between.
  os_file_unlock(fd);
  bool exclusive = false;
  switch (op) {
    case FILE_LOCK_SH:
    case FILE_LOCK_SH | FILE_LOCK_NB:
      break;
    case FILE_LOCK_EX:
    case FILE_LOCK_EX | FILE_LOCK_NB:
      exclusive = true;
      break;
    case FILE_LOCK_UN:
    case FILE_LOCK_UN | FILE_LOCK_NB:
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
  if (os_file_lock(fd, exclusive, (op & FILE_LOCK_NB) == 0) != 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

char *file_load(const char *name, uint32_t *len, uint32_t flags) {
  const unsigned long lflags = flags;
  if (name == nullptr || name[0] == '\0') {
    PX_CORE(g_px, PX_ERR, "file", "err: file_load(name[%s], len[%p], flags[%08lx]) failed with invalid param. %s:%d\r\n",
            name != nullptr ? name : "", static_cast<void *>(len), lflags);
    return nullptr;
  }
  const int fd = os_fs_open_read(OS_FS_CWD, name);
  const char *step = "fopen";
  bool locked = false;
  // The file is open for reading only, where a record lock can only be
  // shared; that still waits for any process holding the write lock.
  if (fd >= 0 && (flags & FILE_LOAD_LOCK) != 0) {
    step = "flcok";
    locked = file_flock(fd, FILE_LOCK_SH) == 0;
  }
  if (fd < 0 || ((flags & FILE_LOAD_LOCK) != 0 && !locked)) {
    PX_CORE(g_px, PX_ERR, "file",
            "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s() with syserr[%s]. %s:%d\r\n", name,
            static_cast<void *>(len), lflags, step, strerror(errno));
    if (fd >= 0) os_fs_close(fd);
    return nullptr;
  }

  char *data = nullptr;
  uint64_t size = 0;
  // An empty or too large file matches neither branch, so data stays null without a message while
  // the unlock and close below still run.
  if (os_fs_size(fd, &size) != 0) {
    PX_CORE(g_px, PX_ERR, "file",
            "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s() with syserr[%s]. %s:%d\r\n", name,
            static_cast<void *>(len), lflags, "flock/fgetpos/fseek", strerror(errno));
  } else if (size > 0 && size <= INT32_MAX) {
    // The extra byte holds the closing zero, which lets text be used as a C string.
    data = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (data == nullptr) {
      PX_CORE(g_px, PX_ERR, "file",
              "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s(%ld) with syserr[%s]. %s:%d\r\n", name,
              static_cast<void *>(len), lflags, "malloc", static_cast<long>(size) + 1, strerror(errno));
    } else if (os_fs_read_all(fd, data, static_cast<size_t>(size)) != 0) {
      PX_CORE(g_px, PX_ERR, "file",
              "err: file_load(name[%s], len[%p], flags[%08lx]) failed when %s(%ld) with syserr[%s]. %s:%d\r\n", name,
              static_cast<void *>(len), lflags, "fread", static_cast<long>(size), strerror(errno));
      free(data);
      data = nullptr;
    } else {
      data[size] = '\0';
      // The length is stored only on success; after a null result *len still has the caller's old
      // value.
      if (len != nullptr) *len = static_cast<uint32_t>(size);
    }
  }
  if (locked) file_flock(fd, FILE_LOCK_UN);
  os_fs_close(fd);
  return data;
}

int file_unload(void *data) {
  if (data == nullptr) {
    PX_CORE(g_px, PX_ERR, "file", "err: file_unload(data[%p]) failed with invalid param. %s:%d\r\n", data);
    return -1;
  }
  free(data);
  return 0;
}
