// A card image file (or block device) behind the storage callbacks, on the
// platform's raw volume. Opened read-only, the image is never written:
// writes land in the volume's in-memory overlay that later reads see, so
// the reader works on its repaired view of the card. Used by smss_inspect
// and the storage benchmark.
#ifndef TOOLS_SMSS_INSPECT_IMAGE_DEVICE_H
#define TOOLS_SMSS_INSPECT_IMAGE_DEVICE_H

#include <cstdint>
#include <string>

#include "storage/smss.h"

struct os_volume;

class image_device {
 public:
  image_device() = default;
  ~image_device();
  image_device(const image_device &) = delete;
  image_device &operator=(const image_device &) = delete;

  // Opens path (for writing too when writable; EROFS when it cannot be
  // written). Returns 0, or -1 with errno.
  int open(const std::string &path, bool writable);
  uint64_t size() const { return size_; }
  // A control record whose callbacks reach this image.
  smss_ctrl ctrl(uint32_t seg_cache_num, uint32_t seg_index_cache_num, uint32_t cluster_cache_num);
  uint64_t reads() const { return reads_; }

  uint64_t writes() const { return writes_; }
  uint64_t write_errors() const { return write_errors_; }
  uint64_t read_errors() const { return read_errors_; }

 private:
  static uint32_t on_read(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst);
  static int32_t on_read_fault(smss_ctrl *ctrl);
  static int32_t on_write(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src);
  static void *on_malloc(smss_ctrl *ctrl, uint32_t size);
  static void on_free(smss_ctrl *ctrl, void *mem);

  uint32_t key_ = 0;  // the control record's user_data
  os_volume *vol_ = nullptr;
  void *bounce_ = nullptr;
  uint64_t size_ = 0;
  uint64_t reads_ = 0, writes_ = 0, write_errors_ = 0, read_errors_ = 0;
  bool read_medium_ = false;  // the last failed read failed on the medium
};

#endif  // TOOLS_SMSS_INSPECT_IMAGE_DEVICE_H
