/*
 * Creates the directories of a path one level at a time, outermost first, and stops at the first
 * failure; levels made before it stay in place.
 */
#include "core/dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.mcore.dir");

namespace {

// Creates one directory; an existing directory is success.
int make_one(const char *path, const char *part) {
  if (os_fs_mkdir(OS_FS_CWD, part, 0777) == 0) return 0;
  int err = errno;
  // EEXIST alone does not tell a directory from a file of that name, so the kind is checked and
  // anything else is reported as ENOTDIR.
  if (err == EEXIST) {
    if (os_fs_is_dir(part)) return 0;
    err = ENOTDIR;
  }
  PX_CORE(g_px, PX_ERR, "dir", "err: dir_make(path[%s]) failed when mkdir(%s) with syserr[%s]. %s:%d\r\n", path, part,
          strerror(err));
  return -2;
}

}  // namespace

int dir_make(const char *path) {
  if (path == nullptr || path[0] == '\0') return 0;
  const size_t len = strlen(path);
  char *copy = static_cast<char *>(malloc(len + 1));
  if (copy == nullptr) {
    PX_CORE(g_px, PX_ERR, "dir",
            "err: dir_make(path[%s]) failed whent malloc(%ld) to save temp directory path failed. %s:%d\r\n", path,
            static_cast<long>(len + 1));
    return -1;
  }
  int rc = 0;
  for (size_t i = 0; i < len && rc == 0; ++i) {
    copy[i] = path[i];
    copy[i + 1] = '\0';
    // For /a/b this makes /a/ and leaves /a/b to the call after the loop; i > 0 skips the leading
    // slash.
    if (path[i] == '/' && i > 0) rc = make_one(path, copy);
  }
  if (rc == 0 && path[len - 1] != '/') rc = make_one(path, copy);
  free(copy);
  return rc;
}
