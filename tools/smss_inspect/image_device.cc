/*
 * Connects the store's device callbacks to a raw volume. open has to succeed before the record
 * from ctrl is used; that record carries a registry key, which the read and write callbacks turn
 * back into the object. Transfers share one bounce buffer, and counters keep track of calls and
 * failures.
 */
#include "tools/smss_inspect/image_device.h"

#include <cerrno>
#include <cstdlib>

#include "platform/volume.h"
#include "storage/smss_owner.h"

namespace {

// Bounce buffer of the reads and writes that are not block-aligned.
constexpr size_t k_bounce = 1 << 20;

}  // namespace

// Unregistering first keeps callbacks from finding an object being torn down. Also cleans up after
// an open that failed halfway.
image_device::~image_device() {
  smss_owner_unregister(key_);
  if (vol_ != nullptr) os_volume_close(vol_);
  os_volume_buffer_free(bounce_);
}

int image_device::open(const std::string &path, bool writable) {
  bounce_ = os_volume_buffer_alloc(k_bounce);
  if (bounce_ == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  // Opened read-only, the platform keeps writes in its overlay.
  os_volume_set_read_only(writable ? 0 : 1);
  vol_ = os_volume_open(path.c_str());
  // Saved because the reset below may change errno.
  const int err = errno;
  os_volume_set_read_only(0);
  if (vol_ == nullptr) {
    errno = err;
    return -1;
  }
  if (writable && os_volume_read_only(vol_) != 0) {
    errno = EROFS;
    return -1;
  }
  size_ = os_volume_size(vol_);
  return 0;
}

smss_ctrl image_device::ctrl(uint32_t seg_cache_num, uint32_t seg_index_cache_num, uint32_t cluster_cache_num) {
  // Registered once; later records share the key.
  if (key_ == 0) key_ = smss_owner_register(this);
  return smss_ctrl{key_, seg_cache_num, seg_index_cache_num, cluster_cache_num, on_write, on_read, on_malloc, on_free, on_read_fault};
}

uint32_t image_device::on_read(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst) {
  auto *d = static_cast<image_device *>(smss_owner_of(ctrl));
  if (d == nullptr) return 0;
  ++d->reads_;
  // Cleared for each read, so on_read_fault answers for the latest one.
  d->read_medium_ = false;
  if (count > UINT32_MAX || os_volume_read_at(d->vol_, pos, dst, count, d->bounce_, k_bounce) != 0) {
    d->read_medium_ = count <= UINT32_MAX && os_volume_read_failed_on_medium(d->vol_, pos, count, errno) != 0;
    ++d->read_errors_;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

int32_t image_device::on_read_fault(smss_ctrl *ctrl) {
  auto *d = static_cast<image_device *>(smss_owner_of(ctrl));
  return d != nullptr && d->read_medium_ ? 1 : 0;
}

int32_t image_device::on_write(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src) {
  auto *d = static_cast<image_device *>(smss_owner_of(ctrl));
  if (d == nullptr) return -1;
  ++d->writes_;
  // Comparing with size_ - pos avoids the overflow that pos + count could have.
  if (pos > d->size_ || count > d->size_ - pos ||
      os_volume_write_at(d->vol_, pos, src, count, d->bounce_, k_bounce) != 0) {
    ++d->write_errors_;
    return -1;
  }
  return 0;
}

// Asks for at least one byte, so null can only mean out of memory.
void *image_device::on_malloc(smss_ctrl *, uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

void image_device::on_free(smss_ctrl *, void *mem) { std::free(mem); }
