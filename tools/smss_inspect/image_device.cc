#include "tools/smss_inspect/image_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The control record has no room for a pointer: the one device in use.
image_device *g_device = nullptr;

}  // namespace

image_device::~image_device() {
  if (fd_ >= 0) close(fd_);
  if (g_device == this) g_device = nullptr;
}

int image_device::open(const std::string &path, bool writable) {
  fd_ = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd_ < 0) return -1;
  writable_ = writable;
  struct stat st;
  if (fstat(fd_, &st) != 0) return -1;
  size_ = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode) && ioctl(fd_, BLKGETSIZE64, &size_) != 0) return -1;
  return 0;
}

smss_ctrl image_device::ctrl(uint32_t seg_cache_num, uint32_t seg_index_cache_num, uint32_t cluster_cache_num) {
  g_device = this;
  return smss_ctrl{0, seg_cache_num, seg_index_cache_num, cluster_cache_num, on_write, on_read, on_malloc, on_free};
}

uint64_t image_device::file_read(uint64_t pos, uint64_t count, uint8_t *dst) {
  uint64_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd_, dst + done, count - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

std::vector<uint8_t> &image_device::overlay_page(uint64_t page) {
  auto it = overlay_.find(page);
  if (it != overlay_.end()) return it->second;
  std::vector<uint8_t> bytes(k_page, 0);
  file_read(page * k_page, k_page, bytes.data());
  return overlay_.emplace(page, std::move(bytes)).first->second;
}

uint32_t image_device::on_read(smss_ctrl *, uint64_t pos, uint64_t count, void *dst) {
  image_device *d = g_device;
  ++d->reads_;
  auto *out = static_cast<uint8_t *>(dst);
  const uint64_t got = d->file_read(pos, count, out);
  if (got != count) ++d->read_errors_;
  // Overlay pages win over the file, up to what the file could give.
  for (auto it = d->overlay_.lower_bound(pos / k_page); it != d->overlay_.end() && it->first * k_page < pos + got;
       ++it) {
    const uint64_t from = std::max(pos, it->first * k_page);
    const uint64_t to = std::min(pos + got, (it->first + 1) * k_page);
    memcpy(out + (from - pos), it->second.data() + (from - it->first * k_page), to - from);
  }
  return static_cast<uint32_t>(got);
}

int32_t image_device::on_write(smss_ctrl *, uint64_t pos, uint64_t count, const void *src) {
  image_device *d = g_device;
  ++d->writes_;
  const auto *in = static_cast<const uint8_t *>(src);
  if (pos > d->size_ || count > d->size_ - pos) {
    ++d->write_errors_;
    return -1;
  }
  if (d->writable_) {
    uint64_t done = 0;
    while (done < count) {
      ssize_t n = pwrite(d->fd_, in + done, count - done, static_cast<off_t>(pos + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ++d->write_errors_;
        return -1;
      }
      done += static_cast<uint64_t>(n);
    }
    return 0;
  }
  for (uint64_t p = pos; p < pos + count;) {
    const uint64_t page = p / k_page;
    const uint64_t end = std::min(pos + count, (page + 1) * k_page);
    memcpy(d->overlay_page(page).data() + (p - page * k_page), in + (p - pos), end - p);
    p = end;
  }
  return 0;
}

void *image_device::on_malloc(smss_ctrl *, uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

void image_device::on_free(smss_ctrl *, void *mem) { std::free(mem); }
