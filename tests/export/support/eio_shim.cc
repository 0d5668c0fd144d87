// Preloaded into mcard by the read-failure test: preads of one file that
// touch the listed byte ranges fail, as a worn card (EIO) or a removed one
// (ENODEV) fails them. EIO_SHIM_FILE names the file (its path's end),
// EIO_SHIM_RANGES the ranges ("pos+len,pos+len"), EIO_SHIM_ERRNO the error
// (default EIO).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using pread_fn = ssize_t (*)(int, void *, size_t, off_t);

bool fails(int fd, off_t pos, size_t len) {
  const char *file = getenv("EIO_SHIM_FILE");
  const char *ranges = getenv("EIO_SHIM_RANGES");
  if (file == nullptr || ranges == nullptr) return false;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t flen = strlen(file);
  if (static_cast<size_t>(n) < flen || strcmp(path + n - flen, file) != 0) return false;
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

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t len, off_t pos) { return shim("pread", fd, buf, len, pos); }
extern "C" ssize_t pread64(int fd, void *buf, size_t len, off_t pos) { return shim("pread64", fd, buf, len, pos); }
