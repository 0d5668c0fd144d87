// A card image file (or block device) behind the storage callbacks. Opened
// read-only, the image is never written: writes land in an in-memory overlay
// that later reads see, so the reader works on its repaired view of the
// card. Used by smss_inspect and the storage benchmark.
#ifndef TOOLS_SMSS_INSPECT_IMAGE_DEVICE_H
#define TOOLS_SMSS_INSPECT_IMAGE_DEVICE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/smss.h"

class image_device {
 public:
  image_device() = default;
  ~image_device();
  image_device(const image_device &) = delete;
  image_device &operator=(const image_device &) = delete;

  // Opens path (for writing too when writable). Returns 0, or -1 with errno.
  int open(const std::string &path, bool writable);
  uint64_t size() const { return size_; }
  // A control record whose callbacks reach this image. Only one image
  // device may be in use at a time.
  smss_ctrl ctrl(uint32_t seg_cache_num, uint32_t seg_index_cache_num, uint32_t cluster_cache_num);
  uint64_t reads() const { return reads_; }

  uint64_t writes() const { return writes_; }
  uint64_t write_errors() const { return write_errors_; }
  uint64_t read_errors() const { return read_errors_; }

 private:
  static constexpr uint64_t k_page = 4096;
  static uint32_t on_read(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst);
  static int32_t on_write(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src);
  static void *on_malloc(smss_ctrl *ctrl, uint32_t size);
  static void on_free(smss_ctrl *ctrl, void *mem);
  uint64_t file_read(uint64_t pos, uint64_t count, uint8_t *dst);
  std::vector<uint8_t> &overlay_page(uint64_t page);

  int fd_ = -1;
  bool writable_ = false;
  uint64_t size_ = 0;
  uint64_t reads_ = 0, writes_ = 0, write_errors_ = 0, read_errors_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> overlay_;  // by page number
};

#endif  // TOOLS_SMSS_INSPECT_IMAGE_DEVICE_H
