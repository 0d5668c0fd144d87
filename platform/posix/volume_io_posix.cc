// Raw volume I/O: block-aligned reads and writes of a device or image,
// with the in-memory overlay of a read-only volume.
#include "platform/volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/volume_shared.h"

struct os_volume {
  int fd = -1;
  std::string path;
  bool direct = false;
  bool read_only = false;
  uint64_t size = 0;
  uint32_t block_size = 512;
  uint64_t pos = 0;
  std::map<uint64_t, std::vector<unsigned char>> overlay;  // by block index
};

namespace {

std::mutex g_lent_lock;
std::map<std::string, int> g_lent;  // descriptors lent for paths (os_volume_lend_fd)
std::set<std::string> g_gone;       // paths said to be gone (os_volume_set_gone)

bool said_gone(const std::string &path) {
  std::lock_guard<std::mutex> hold(g_lent_lock);
  return g_gone.count(path) != 0;
}

// A duplicate of the descriptor lent for path, or -1 (errno ENOENT) without one.
int lent_duplicate(const char *path) {
  std::lock_guard<std::mutex> hold(g_lent_lock);
  const auto it = g_lent.find(path);
  if (it == g_lent.end()) {
    errno = ENOENT;
    return -1;
  }
  return fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

// The size and block size of an open volume; the rest of its setup.
os_volume *finish_open(std::unique_ptr<os_volume> vol, const struct stat &st, bool device, bool asked_read_only,
                       uint32_t image_block_size) {
  if (device) {
    uint64_t bytes = 0;
    int block = 0;
    if (ioctl(vol->fd, BLKGETSIZE64, &bytes) != 0 || ioctl(vol->fd, BLKSSZGET, &block) != 0 || block < 512) {
      const int err = errno != 0 ? errno : EIO;
      close(vol->fd);
      errno = err;
      return nullptr;
    }
    vol->size = bytes;
    vol->block_size = static_cast<uint32_t>(block);
  } else {
    vol->size = static_cast<uint64_t>(st.st_size);
    vol->block_size = image_block_size;
  }
  // Read-only on request is what the caller chose; only a card that cannot
  // be written is a surprise worth a line.
  if (vol->read_only && !asked_read_only) volume__announce_read_only(vol->path);
  return vol.release();
}

}  // namespace

os_volume *os_volume_open(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  const int lent = lent_duplicate(path);
  if (lent >= 0) return os_volume_open_fd(lent, path);
  if (errno != ENOENT) return nullptr;
  struct stat st {};
  if (stat(path, &st) != 0) return nullptr;
  const bool device = S_ISBLK(st.st_mode);
  if (!device && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return nullptr;
  }
  const volume_open_settings settings = volume__open_settings();
  const bool asked_read_only = settings.read_only;

  // Block devices bypass the page cache so that what is read is what the
  // card holds; an image file is an ordinary file and keeps the cache.
  auto open_mode = [&](int mode, bool *direct) {
    int fd = -1;
    if (device) {
      fd = open(path, mode | O_DIRECT | O_CLOEXEC);
      *direct = fd >= 0;
      if (fd >= 0 || errno != EINVAL) return fd;
    }
    *direct = false;
    return open(path, mode | O_CLOEXEC);
  };
  auto vol = std::make_unique<os_volume>();
  vol->path = path;
  bool direct = false;
  int fd = -1;
  if (!asked_read_only) {
    fd = open_mode(O_RDWR, &direct);
    if (fd < 0 && errno != EROFS && errno != EACCES && errno != EPERM) return nullptr;
  }
  if (fd < 0) {
    fd = open_mode(O_RDONLY, &direct);
    if (fd < 0) return nullptr;
    vol->read_only = true;
  }
  // A device the kernel marks read-only (an SD card's write-protect switch)
  // still opens for writing; its writes would fail later.
  int device_ro = 0;
  if (device && !vol->read_only && ioctl(fd, BLKROGET, &device_ro) == 0 && device_ro != 0) {
    close(fd);
    fd = open_mode(O_RDONLY, &direct);
    if (fd < 0) return nullptr;
    vol->read_only = true;
  }
  vol->fd = fd;
  vol->direct = direct;
  return finish_open(std::move(vol), st, device, asked_read_only, settings.image_block_size);
}

os_volume *os_volume_open_fd(int fd, const char *path) {
  struct stat st {};
  if (fd < 0 || path == nullptr || fstat(fd, &st) != 0) {
    const int err = fd < 0 || path == nullptr ? EINVAL : errno;
    if (fd >= 0) close(fd);
    errno = err;
    return nullptr;
  }
  const bool device = S_ISBLK(st.st_mode);
  const int flags = fcntl(fd, F_GETFL);
  if ((!device && !S_ISREG(st.st_mode)) || flags < 0) {
    const int err = flags < 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    close(fd);
    errno = err;
    return nullptr;
  }
  const volume_open_settings settings = volume__open_settings();
  auto vol = std::make_unique<os_volume>();
  vol->path = path;
  vol->fd = fd;
  int device_ro = 0;
  vol->read_only = settings.read_only || (flags & O_ACCMODE) == O_RDONLY ||
                   (device && ioctl(fd, BLKROGET, &device_ro) == 0 && device_ro != 0);
  // As os_volume_open reads devices: past the page cache, where allowed.
  vol->direct = device && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
  return finish_open(std::move(vol), st, device, settings.read_only, settings.image_block_size);
}

int os_volume_lend_fd(const char *path, int fd) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  if (fd >= 0 && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) return -1;
  std::lock_guard<std::mutex> hold(g_lent_lock);
  if (fd >= 0) g_gone.erase(path);
  const auto it = g_lent.find(path);
  if (it != g_lent.end()) {
    close(it->second);
    g_lent.erase(it);
  }
  if (fd >= 0) g_lent[path] = fd;
  return 0;
}

int os_volume_close(os_volume *vol) {
  if (vol == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int rc = close(vol->fd);
  delete vol;
  return rc == 0 ? 0 : -1;
}

int os_volume_set_gone(const char *path, int gone) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> hold(g_lent_lock);
  if (gone != 0)
    g_gone.insert(path);
  else
    g_gone.erase(path);
  return 0;
}

int os_volume_present(const os_volume *vol) {
  if (vol == nullptr || said_gone(vol->path)) return 0;
  struct stat held {};
  if (fstat(vol->fd, &held) != 0) return 0;
  const bool device = S_ISBLK(held.st_mode);
  if (device) {
    uint64_t bytes = 0;
    if (ioctl(vol->fd, BLKGETSIZE64, &bytes) != 0 || bytes != vol->size) return 0;
  } else if (held.st_nlink == 0 || static_cast<uint64_t>(held.st_size) < vol->size) {
    return 0;
  }
  struct stat named {};
  if (stat(vol->path.c_str(), &named) != 0) return 0;
  return device ? named.st_rdev == held.st_rdev : named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

uint64_t os_volume_size(const os_volume *vol) { return vol->size; }

uint32_t os_volume_block_size(const os_volume *vol) { return vol->block_size; }

int os_volume_read_only(const os_volume *vol) { return vol->read_only ? 1 : 0; }

uint64_t os_volume_overlay_bytes(const os_volume *vol) {
  return static_cast<uint64_t>(vol->overlay.size()) * vol->block_size;
}

int os_volume_seek(os_volume *vol, uint64_t pos) {
  if (vol == nullptr || pos > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  vol->pos = pos;
  return 0;
}

namespace {

// The buffer's alignment matters only to a device read past the page cache.
bool buffer_fits(const os_volume *vol, const void *buf) {
  return !vol->direct || reinterpret_cast<uintptr_t>(buf) % OS_VOLUME_BUFFER_ALIGN == 0;
}

bool aligned(const os_volume *vol, const void *buf, uint32_t len) {
  return vol->pos % vol->block_size == 0 && len % vol->block_size == 0 && buffer_fits(vol, buf);
}

// Some file systems refuse O_DIRECT for a request that the device would
// take; plain I/O serves then.
bool drop_direct(os_volume *vol) {
  if (!vol->direct) return false;
  const int flags = fcntl(vol->fd, F_GETFL);
  if (flags < 0 || fcntl(vol->fd, F_SETFL, flags & ~O_DIRECT) != 0) return false;
  vol->direct = false;
  return true;
}

}  // namespace

int os_volume_read(os_volume *vol, void *buf, uint32_t len, uint32_t *done) {
  if (vol == nullptr || buf == nullptr || done == nullptr || !aligned(vol, buf, len)) {
    errno = EINVAL;
    return -1;
  }
  *done = 0;
  if (said_gone(vol->path)) {
    errno = ENODEV;
    return -1;
  }
  auto *out = static_cast<unsigned char *>(buf);
  uint32_t got = 0;
  while (got < len) {
    const ssize_t n = pread(vol->fd, out + got, len - got, static_cast<off_t>(vol->pos + got));
    if (n < 0) {
      if (errno == EINTR || (errno == EINVAL && drop_direct(vol))) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (!vol->overlay.empty()) {
    const uint64_t bs = vol->block_size;
    for (uint64_t off = 0; off < got; off += bs) {
      const auto it = vol->overlay.find((vol->pos + off) / bs);
      if (it != vol->overlay.end()) memcpy(out + off, it->second.data(), bs);
    }
  }
  vol->pos += got;
  *done = got;
  return 0;
}

int os_volume_write(os_volume *vol, const void *buf, uint32_t len, uint32_t *done) {
  if (vol == nullptr || buf == nullptr || done == nullptr || !aligned(vol, buf, len)) {
    errno = EINVAL;
    return -1;
  }
  *done = 0;
  if (vol->pos + len > vol->size) {
    errno = ENOSPC;
    return -1;
  }
  const auto *in = static_cast<const unsigned char *>(buf);
  if (vol->read_only) {
    const uint64_t bs = vol->block_size;
    for (uint64_t off = 0; off < len; off += bs) {
      vol->overlay[(vol->pos + off) / bs].assign(in + off, in + off + bs);
    }
  } else {
    uint32_t put = 0;
    while (put < len) {
      const ssize_t n = pwrite(vol->fd, in + put, len - put, static_cast<off_t>(vol->pos + put));
      if (n < 0) {
        if (errno == EINTR || (errno == EINVAL && drop_direct(vol))) continue;
        return -1;
      }
      put += static_cast<uint32_t>(n);
    }
  }
  vol->pos += len;
  *done = len;
  return 0;
}

namespace {

// The part of a request that one pass moves: aligned to the block size and
// no larger than the bounce buffer.
struct span {
  uint64_t start;   // aligned
  uint64_t size;    // aligned
  uint64_t offset;  // of the request's first byte in the span
  uint64_t bytes;   // of the request in this span
};

span next_span(uint64_t pos, uint64_t end, uint64_t align, uint64_t cap) {
  span s{};
  s.start = pos / align * align;
  const uint64_t chunk_end = end < s.start + cap ? end : s.start + cap;
  s.size = (chunk_end + align - 1) / align * align - s.start;
  s.offset = pos - s.start;
  s.bytes = chunk_end - pos;
  return s;
}

int read_whole(os_volume *vol, uint64_t pos, void *buf, uint64_t len) {
  uint32_t got = 0;
  if (os_volume_seek(vol, pos) != 0 || os_volume_read(vol, buf, static_cast<uint32_t>(len), &got) != 0) return -1;
  if (got != len) {
    errno = EIO;
    return -1;
  }
  return 0;
}

bool bounce_fits(const os_volume *vol, const void *bounce, size_t cap) {
  return bounce != nullptr && cap >= vol->block_size && cap % vol->block_size == 0 &&
         reinterpret_cast<uintptr_t>(bounce) % OS_VOLUME_BUFFER_ALIGN == 0;
}

}  // namespace

int os_volume_read_at(os_volume *vol, uint64_t pos, void *buf, uint64_t len, void *bounce, size_t cap) {
  if (vol == nullptr || buf == nullptr || !bounce_fits(vol, bounce, cap)) {
    errno = EINVAL;
    return -1;
  }
  auto *out = static_cast<uint8_t *>(buf);
  const uint64_t bs = vol->block_size;
  for (uint64_t done = 0; done < len;) {
    const uint64_t at = pos + done;
    const uint64_t left = len - done;
    // Whole aligned blocks straight into the caller's buffer: no copy.
    const uint64_t direct = std::min<uint64_t>(left / bs * bs, UINT32_MAX / bs * bs);
    const bool straight = buffer_fits(vol, out + done);
    if (at % bs == 0 && direct != 0 && straight) {
      if (read_whole(vol, at, out + done, direct) != 0) return -1;
      done += direct;
      continue;
    }
    // Only the block a request starts or ends in when the rest can go
    // straight; everything when the buffer does not suit the device.
    const span s = next_span(at, pos + len, bs, straight ? bs : cap);
    if (read_whole(vol, s.start, bounce, s.size) != 0) return -1;
    memcpy(out + done, static_cast<uint8_t *>(bounce) + s.offset, s.bytes);
    done += s.bytes;
  }
  return 0;
}

int os_volume_read_failed_on_medium(const os_volume *vol, uint64_t pos, uint64_t len, int err) {
  if (vol == nullptr || err == ENODEV || err == ENXIO || err == EINVAL || err == ENOMEM) return 0;
  const uint64_t size = os_volume_size(vol);
  return pos <= size && len <= size - pos ? 1 : 0;
}

int os_volume_write_at(os_volume *vol, uint64_t pos, const void *buf, uint64_t len, void *bounce, size_t cap) {
  if (vol == nullptr || buf == nullptr || !bounce_fits(vol, bounce, cap)) {
    errno = EINVAL;
    return -1;
  }
  const auto *in = static_cast<const uint8_t *>(buf);
  for (uint64_t done = 0; done < len;) {
    const span s = next_span(pos + done, pos + len, vol->block_size, cap);
    // Whole blocks only: read them, patch the request's bytes, write back.
    if (read_whole(vol, s.start, bounce, s.size) != 0) return -1;
    memcpy(static_cast<uint8_t *>(bounce) + s.offset, in + done, s.bytes);
    uint32_t put = 0;
    if (os_volume_seek(vol, s.start) != 0 ||
        os_volume_write(vol, bounce, static_cast<uint32_t>(s.size), &put) != 0) {
      return -1;
    }
    done += s.bytes;
  }
  return 0;
}

// Fresh anonymous pages are zero already and take memory only where they
// are touched: a buffer of megabytes costs nothing at start-up. The first
// page keeps the mapping's length for the release.
void *os_volume_buffer_alloc(size_t size) {
  const size_t rounded = (size + OS_VOLUME_BUFFER_ALIGN - 1) / OS_VOLUME_BUFFER_ALIGN * OS_VOLUME_BUFFER_ALIGN;
  const size_t total = OS_VOLUME_BUFFER_ALIGN + (rounded == 0 ? OS_VOLUME_BUFFER_ALIGN : rounded);
  void *map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  memcpy(map, &total, sizeof total);
  return static_cast<uint8_t *>(map) + OS_VOLUME_BUFFER_ALIGN;
}

void os_volume_buffer_free(void *buf) {
  if (buf == nullptr) return;
  uint8_t *map = static_cast<uint8_t *>(buf) - OS_VOLUME_BUFFER_ALIGN;
  size_t total = 0;
  memcpy(&total, map, sizeof total);
  munmap(map, total);
}
