// A card store in memory behind the storage callbacks, for tests: counts
// device calls and allocations, and makes faults reproducible (a device call
// that fails or comes back short, an allocation that fails, a power cut
// after which writes are lost).
#ifndef TESTS_STORAGE_SUPPORT_MEM_CARD_H
#define TESTS_STORAGE_SUPPORT_MEM_CARD_H

#include <cstdint>
#include <vector>

#include "storage/smss.h"

namespace test_support {

class mem_card {
 public:
  // fail and short_io are failures of the medium (the reader reads around
  // them); gone is a device that went away (ENODEV): every read from that
  // call on fails, and is never one of the medium.
  enum class fault { fail, short_io, gone };

  explicit mem_card(uint64_t size);
  explicit mem_card(std::vector<uint8_t> image);
  ~mem_card();
  mem_card(const mem_card &) = delete;
  mem_card &operator=(const mem_card &) = delete;

  // A control record whose callbacks reach this card.
  smss_ctrl ctrl(uint32_t seg_cache_num = 0, uint32_t seg_index_cache_num = 0, uint32_t cluster_cache_num = 0) const;

  std::vector<uint8_t> &image() { return image_; }
  const std::vector<uint8_t> &image() const { return image_; }

  // Device call number n (reads and writes counted together from 0, see
  // calls()) fails: a read returns 0 bytes (fail) or all but the last byte
  // (short_io); a write stores nothing (fail) or its first half (short_io)
  // and returns -1. With gone, that call and every one after it fails.
  void fail_call(uint64_t n, fault kind);
  // Allocation number n (from 0) returns null.
  void fail_alloc(uint64_t n);
  // Allocations larger than bytes return null, as on a small device.
  void alloc_limit(uint32_t bytes) { alloc_limit_ = bytes; }
  // Worn sectors: a read (or write) that touches [pos, pos + len) fails
  // whole, as a card reader reports an I/O error for the request. A read
  // failure there is one of the medium unless medium is false (a failure
  // the reader must pass on as it came). Writes there fail too.
  void unreadable(uint64_t pos, uint64_t len, bool medium = true) { bad_reads_.push_back({pos, len, medium}); }
  void unwritable(uint64_t pos, uint64_t len) { bad_writes_.push_back({pos, len, true}); }
  // Writes after the first n (from now) report success but store nothing.
  void power_cut_after(uint64_t n);
  void clear_faults();

  uint64_t calls() const { return reads_ + writes_; }
  uint64_t reads() const { return reads_; }
  uint64_t writes() const { return writes_; }
  uint64_t allocs() const { return allocs_; }
  int64_t live_allocs() const { return live_; }
  void reset_counts() { reads_ = writes_ = 0; }

 private:
  static mem_card *of(smss_ctrl *ctrl);
  static uint32_t on_read(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst);
  static int32_t on_read_fault(smss_ctrl *ctrl);
  static int32_t on_write(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src);
  static void *on_malloc(smss_ctrl *ctrl, uint32_t size);
  static void on_free(smss_ctrl *ctrl, void *mem);
  bool faulted(fault *kind);
  struct range {
    uint64_t pos, len;
    bool medium;
  };
  // The first range of bad that [pos, pos + count) touches, or null.
  static const range *touches(const std::vector<range> &bad, uint64_t pos, uint64_t count);

  std::vector<uint8_t> image_;
  uint32_t key_;  // in the owner registry: the control record leads back here
  uint64_t reads_ = 0, writes_ = 0, allocs_ = 0;
  int64_t live_ = 0;
  bool call_fault_ = false;
  uint64_t fault_at_ = 0;
  fault fault_kind_ = fault::fail;
  bool alloc_fault_ = false;
  uint64_t alloc_fault_at_ = 0;
  uint32_t alloc_limit_ = UINT32_MAX;
  bool cut_ = false;
  uint64_t writes_left_ = 0;
  std::vector<range> bad_reads_, bad_writes_;
  bool gone_ = false;
  bool last_medium_ = false;  // the last failed read failed on the medium
};

}  // namespace test_support

#endif  // TESTS_STORAGE_SUPPORT_MEM_CARD_H
