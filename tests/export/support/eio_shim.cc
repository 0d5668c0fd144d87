// Preloaded into mcard by the read-failure test: preads of one file that
// touch the listed byte ranges fail, as a worn card (EIO) or a removed one
// (ENODEV) fails them. EIO_SHIM_FILE names the file (its path's end),
// EIO_SHIM_RANGES the ranges ("pos+len,pos+len"), EIO_SHIM_ERRNO the error
// (default EIO).
//
// Preloaded by the read-back test: when the file named by EIO_SHIM_FILE is
// dropped from the cache (posix_fadvise DONTNEED), the byte at
// EIO_SHIM_FLIP is first changed on the disk, as a disk that does not keep
// what it was given would change it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using pread_fn = ssize_t (*)(int, void *, size_t, off_t);

using fadvise_fn = int (*)(int, off_t, off_t, int);

// Whether fd is open on the file EIO_SHIM_FILE names.
bool is_shim_file(int fd) {
  const char *file = getenv("EIO_SHIM_FILE");
  if (file == nullptr) return false;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t flen = strlen(file);
  return static_cast<size_t>(n) >= flen && strcmp(path + n - flen, file) == 0;
}

bool fails(int fd, off_t pos, size_t len) {
  const char *ranges = getenv("EIO_SHIM_RANGES");
  if (ranges == nullptr || !is_shim_file(fd)) return false;
  const unsigned long long a = static_cast<unsigned long long>(pos), b = a + len;
  for (const char *p = ranges; *p != '\0';) {
    char *end = nullptr;
    const unsigned long long start = strtoull(p, &end, 10);
    if (end == p || *end != '+') return false;
    p = end + 1;
    const unsigned long long size = strtoull(p, &end, 10);
    if (end == p) return false;
    if (start < b && a < start + size) return true;
    p = *end == ',' ? end + 1 : end;
  }
  return false;
}

ssize_t shim(const char *name, int fd, void *buf, size_t len, off_t pos) {
  if (fails(fd, pos, len)) {
    const char *err = getenv("EIO_SHIM_ERRNO");
    errno = err != nullptr ? atoi(err) : EIO;
    return -1;
  }
  auto real = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, name));
  return real(fd, buf, len, pos);
}

// Changes the byte at EIO_SHIM_FLIP of the file open as fd on the disk.
void flip(int fd) {
  const char *at = getenv("EIO_SHIM_FLIP");
  if (at == nullptr || !is_shim_file(fd)) return;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int w = open(link, O_RDWR);
  if (w < 0) return;
  const off_t pos = static_cast<off_t>(strtoull(at, nullptr, 10));
  unsigned char byte = 0;
  if (pread(w, &byte, 1, pos) == 1) {
    byte ^= 0xff;
    if (pwrite(w, &byte, 1, pos) == 1) fdatasync(w);
  }
  close(w);
}

int fadvise(const char *name, int fd, off_t pos, off_t len, int advice) {
  if (advice == POSIX_FADV_DONTNEED) flip(fd);
  auto real = reinterpret_cast<fadvise_fn>(dlsym(RTLD_NEXT, name));
  return real(fd, pos, len, advice);
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t len, off_t pos) { return shim("pread", fd, buf, len, pos); }
extern "C" ssize_t pread64(int fd, void *buf, size_t len, off_t pos) { return shim("pread64", fd, buf, len, pos); }
extern "C" int posix_fadvise(int fd, off_t pos, off_t len, int advice) {
  return fadvise("posix_fadvise", fd, pos, len, advice);
}
extern "C" int posix_fadvise64(int fd, off_t pos, off_t len, int advice) {
  return fadvise("posix_fadvise64", fd, pos, len, advice);
}
