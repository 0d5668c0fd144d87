/*
 * Thin wrappers over the descriptor-relative file calls, reporting failure mostly as -1 with the
 * reason in errno. Callers open a folder first and then name entries relative to its descriptor.
 * Reads and writes share one loop that finishes short transfers, while the open functions differ
 * in whether they follow links, which file types they accept and whether they create. Where
 * cleanup could overwrite errno, it is saved first or set afterwards.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

static_assert(OS_FS_CWD == AT_FDCWD, "OS_FS_CWD is the system's own value");

namespace {

int open_dir_flags(bool follow) { return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW); }

// Moves all len bytes through op (read or write), retrying short moves;
// an end before that is EIO.
template <class Byte, class Op>
int move_all(Byte *p, size_t len, Op op) {
  // A zero length succeeds without calling op at all. EINTR moved nothing, so the same range is
  // tried again.
  while (len != 0) {
    const ssize_t n = op(p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

size_t os_fs_path_max() { return PATH_MAX; }

int os_fs_open_dir(int at, const char *name) { return openat(at, name, open_dir_flags(false)); }

int os_fs_open_dir_path(const char *path) { return open(path, open_dir_flags(true)); }

int os_fs_mkdir(int at, const char *name, uint32_t mode) { return mkdirat(at, name, static_cast<mode_t>(mode)); }

bool os_fs_is_dir(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int os_fs_open_read(int at, const char *name) {
  const int fd = openat(at, name, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The system opens a folder read-only without complaint and fails only at the first read; this
  // reports it at the open.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

// Walks the path one component at a time, so that O_NOFOLLOW guards each folder and not just the
// last name. For "a/b/c.txt" it opens a below root, b below a, then c.txt below b, holding one
// intermediate descriptor at a time. An absolute path fails with ENOENT, because its first
// component is empty.
int os_fs_open_regular(int root, const char *path) {
  const char *part = path;
  int at = root;
  for (const char *slash = strchr(part, '/'); slash != nullptr; slash = strchr(part, '/')) {
    const std::string name(part, static_cast<size_t>(slash - part));
    const int next = openat(at, name.c_str(), open_dir_flags(false));
    // close may change errno, so the openat result is saved before the parent goes. The caller's
    // root is never closed here.
    const int err = errno;
    if (at != root) close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
    part = slash + 1;
  }
  // Non-blocking, so that a FIFO put here is refused instead of waited on.
  const int fd = openat(at, part, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int err = errno;
  if (at != root) close(at);
  if (fd < 0) {
    // A socket (or a device without its driver) cannot be opened at all.
    errno = err == ENXIO ? ENODEV : err;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int why = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

int os_fs_size(int fd, uint64_t *size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

// Device and inode together identify a file, whatever names it was opened by. Returns 1 for the
// same file, 0 for different ones and -1 on failure.
int os_fs_same(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return -1;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

int os_fs_read_all(int fd, void *buf, size_t len) {
  return move_all(static_cast<uint8_t *>(buf), len, [fd](uint8_t *p, size_t n) { return read(fd, p, n); });
}

int os_fs_make_dir(int at, const char *name, uint32_t mode, bool *made) {
  const bool fresh = os_fs_mkdir(at, name, mode) == 0;
  // An existing name is accepted here, but the open below still refuses it if it is a link or not
  // a folder.
  if (!fresh && errno != EEXIST) return -1;
  if (made != nullptr) *made = fresh;
  return os_fs_open_dir(at, name);
}

int os_fs_create(int at, const char *name, uint32_t mode) {
  return openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int os_fs_open_append(int at, const char *name, uint32_t mode) {
  return openat(at, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int os_fs_open_lock_file(int at, const char *name, uint32_t mode) {
  // Opened for both reading and writing because a shared fcntl lock needs a readable descriptor
  // and an exclusive one a writable descriptor. O_NONBLOCK keeps the open from waiting on a device
  // or FIFO before the type check.
  const int fd = openat(at, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = ENODEV;
    return -1;
  }
  return fd;
}

int os_fs_write_all(int fd, const void *data, size_t len) {
  return move_all(static_cast<const uint8_t *>(data), len, [fd](const uint8_t *p, size_t n) { return write(fd, p, n); });
}

int os_fs_write_pieces(int fd, const os_fs_piece *pieces, size_t count) {
  constexpr size_t kBatch = IOV_MAX;
  iovec iov[kBatch];
  while (count != 0) {
    size_t n = 0;
    // One writev takes at most IOV_MAX pieces, so longer lists go out in batches. The cast is
    // sound because writev only reads the data.
    for (; n < count && n < kBatch; ++n) iov[n] = iovec{const_cast<void *>(pieces[n].data), pieces[n].len};
    pieces += n;
    count -= n;
    iovec *at = iov;
    while (n != 0) {
      const ssize_t done = writev(fd, at, static_cast<int>(n));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return -1;
      // A short write: step over what went and retry the rest.
      size_t left = static_cast<size_t>(done);
      // With pieces of 4, 6 and 10 bytes and 7 written, the first is dropped, left becomes 3, and
      // the second resumes at its byte 3 with 3 to go. Empty pieces are stepped over too, so they
      // cannot stall the loop.
      while (n != 0 && left >= at->iov_len) {
        left -= at->iov_len;
        ++at;
        --n;
      }
      if (n != 0) {
        if (done == 0 && left == 0 && at->iov_len != 0) {
          errno = EIO;
          return -1;
        }
        at->iov_base = static_cast<uint8_t *>(at->iov_base) + left;
        at->iov_len -= left;
      }
    }
  }
  return 0;
}

int os_fs_seek(int fd, uint64_t offset) {
  // off_t is signed; a larger offset would turn negative in the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? -1 : 0;
}

int os_fs_sync(int fd) { return fsync(fd); }

int os_fs_drop_cache(int fd) {
  // The advice drops only clean pages, so dirty data must reach the disk first. A length of 0
  // means up to the end of the file.
  if (fdatasync(fd) != 0) return -1;
  const int err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  // posix_fadvise returns the error number instead of setting errno.
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int os_fs_close(int fd) { return close(fd); }

int os_fs_rename(int from_at, const char *from, int to_at, const char *to, bool replace) {
  if (replace) return renameat(from_at, from, to_at, to);
  if (renameat2(from_at, from, to_at, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: a new link never replaces anything.
  if (linkat(from_at, from, to_at, to, 0) != 0) return -1;
  // Both names exist until this succeeds; if it fails, the result is -1 although the new name is
  // already there.
  return unlinkat(from_at, from, 0);
}

int os_fs_set_mtime(int at, const char *name, uint64_t unix_ms) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. The
  // access time is set to now.
  times[1].tv_sec = static_cast<time_t>(unix_ms / 1000);
  times[1].tv_nsec = static_cast<long>(unix_ms % 1000) * 1000000L;
  return utimensat(at, name, times, AT_SYMLINK_NOFOLLOW);
}

int os_fs_remove(int at, const char *name, bool dir) { return unlinkat(at, name, dir ? AT_REMOVEDIR : 0); }

int os_fs_list(int dir, os_fs_entry_fn fn, void *ctx) {
  // closedir closes its descriptor, so the listing works on one of its own. Opening "." anew,
  // unlike dup, also gives it a separate read position, leaving the caller's untouched.
  const int fd = openat(dir, ".", open_dir_flags(false));
  if (fd < 0) return -1;
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return -1;
  }
  while (const dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    fn(ctx, e->d_name);
  }
  return closedir(d);
}

int os_fs_private_dir(int dir) {
  struct stat st {};
  // Any group or other permission bit disqualifies the folder: 0700 passes, 0750 does not. A
  // failed fstat also counts as not private.
  return fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0 ? 1 : 0;
}

int os_fs_dir_path(int dir, char *buf, size_t cap) {
  // The path works only while dir stays open in this process.
  const int n = snprintf(buf, cap, "/proc/self/fd/%d", dir);
  return n >= 0 && static_cast<size_t>(n) < cap ? 0 : -1;
}

// Judges whether path could be created or written into by climbing to the nearest thing that
// exists. If only /srv exists, "/srv/new/sub" is judged by /srv, and a relative "out/new" may end
// at ".". The place that decided is stored in judged, also when the answer is no.
int os_fs_check_writable_dir(const char *path, std::string *judged) {
  if (path == nullptr || path[0] == '\0') path = ".";
  std::string at = path;
  if (judged != nullptr) *judged = at;
  if (strlen(path) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (;;) {
    struct stat st {};
    const int found = stat(at.c_str(), &st);
    if (found == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      if (judged != nullptr) *judged = at;
      if (found != 0) return -1;
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      // Creating entries takes both write and search permission, checked for the effective user,
      // as a real open would be.
      return faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS);
    }
    // Missing, or below something that is not a folder: the parent decides.
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos) {
      at = ".";
    } else {
      // Keeps the slash itself when the parent is the root.
      at.resize(slash == 0 ? 1 : slash);
    }
  }
}

int os_process_id() { return static_cast<int>(getpid()); }

// Signal 0 only tests for existence, and EPERM means that the process exists but belongs to
// someone else. Zero and negative numbers would address process groups.
bool os_process_alive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }
