/*
 * Backs the storage library's device and memory callbacks with a byte vector and injects faults on
 * the way. The constructor registers the card and keeps the key it gets; ctrl() hands that key
 * out, and the static callbacks use it to find their card again. The read and write callbacks
 * first ask faulted() whether this call is the chosen one, then count it, then apply faults and
 * clip to the image. on_read leaves its verdict in last_medium_ for a following on_read_fault.
 */
#include "tests/storage/support/mem_card.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "storage/smss_owner.h"

namespace test_support {

mem_card::mem_card(uint64_t size) : image_(size, 0), key_(smss_owner_register(this)) {}

mem_card::mem_card(std::vector<uint8_t> image) : image_(std::move(image)), key_(smss_owner_register(this)) {}

mem_card::~mem_card() { smss_owner_unregister(key_); }

smss_ctrl mem_card::ctrl(uint32_t seg_cache_num, uint32_t seg_index_cache_num, uint32_t cluster_cache_num) const {
  return smss_ctrl{key_, seg_cache_num, seg_index_cache_num, cluster_cache_num, on_write, on_read, on_malloc, on_free, on_read_fault};
}

void mem_card::fail_call(uint64_t n, fault kind) {
  call_fault_ = true;
  fault_at_ = n;
  fault_kind_ = kind;
}

void mem_card::fail_alloc(uint64_t n) {
  alloc_fault_ = true;
  alloc_fault_at_ = n;
}

void mem_card::power_cut_after(uint64_t n) {
  cut_ = true;
  writes_left_ = n;
}

void mem_card::clear_faults() {
  // The allocation limit and the counters stay as they are.
  call_fault_ = alloc_fault_ = cut_ = gone_ = false;
  bad_reads_.clear();
  bad_writes_.clear();
}

const mem_card::range *mem_card::touches(const std::vector<range> &bad, uint64_t pos, uint64_t count) {
  for (const range &r : bad) {
    if (pos < r.pos + r.len && r.pos < pos + count) return &r;
  }
  return nullptr;
}

mem_card *mem_card::of(smss_ctrl *ctrl) { return static_cast<mem_card *>(smss_owner_of(ctrl)); }

bool mem_card::faulted(fault *kind) {
  // Must run before the caller bumps its counter: calls() is then this call's number, counted from
  // 0. reset_counts() restarts that numbering.
  bool hit = call_fault_ && calls() == fault_at_;
  *kind = fault_kind_;
  return hit;
}

uint32_t mem_card::on_read(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst) {
  mem_card *card = of(ctrl);
  fault kind;
  bool hit = card->faulted(&kind);
  ++card->reads_;
  const uint64_t size = card->image_.size();
  uint64_t n = pos >= size ? 0 : std::min(count, size - pos);
  // Length before injected faults, so an injected short read can still count as a medium failure
  // while a read past the end cannot: at 512 in a 1000-byte image, 512 bytes give 488.
  const uint64_t whole = n;
  if (hit && kind == fault::gone) card->gone_ = true;
  if (hit) n = kind != fault::short_io || n == 0 ? 0 : n - 1;
  const range *bad = touches(card->bad_reads_, pos, count);
  if (bad != nullptr) n = 0;
  if (card->gone_) n = 0;
  // Only a read that would have reached the image's end failed on the medium.
  card->last_medium_ = !card->gone_ && whole == count && (bad == nullptr || bad->medium);
  if (n != 0) memcpy(dst, card->image_.data() + pos, n);
  return static_cast<uint32_t>(n);
}

int32_t mem_card::on_read_fault(smss_ctrl *ctrl) { return of(ctrl)->last_medium_ ? 1 : 0; }

int32_t mem_card::on_write(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src) {
  mem_card *card = of(ctrl);
  fault kind;
  bool hit = card->faulted(&kind);
  ++card->writes_;
  if (hit && kind == fault::gone) card->gone_ = true;
  if (card->gone_) return -1;
  // Once the cut is reached, the write is dropped with success before worn sectors, a chosen
  // failure or the image's end can turn it into an error; only gone comes first.
  if (card->cut_) {
    if (card->writes_left_ == 0) return 0;
    --card->writes_left_;
  }
  // A worn sector takes no write either (a device writes whole sectors,
  // reading the ones a write only partly covers first).
  if (touches(card->bad_writes_, pos, count) || touches(card->bad_reads_, pos, count)) return -1;
  const uint64_t size = card->image_.size();
  uint64_t n = pos >= size ? 0 : std::min(count, size - pos);
  if (hit) n = kind == fault::fail ? 0 : std::min(n, count / 2);
  if (n != 0) memcpy(card->image_.data() + pos, src, n);
  return hit || n != count ? -1 : 0;
}

void *mem_card::on_malloc(smss_ctrl *ctrl, uint32_t size) {
  mem_card *card = of(ctrl);
  bool hit = card->alloc_fault_ && card->allocs_ == card->alloc_fault_at_;
  ++card->allocs_;
  if (hit || size > card->alloc_limit_) return nullptr;
  // A zero-size request gets one byte, so null keeps meaning failure.
  void *mem = std::malloc(size == 0 ? 1 : size);
  if (mem != nullptr) ++card->live_;
  return mem;
}

void mem_card::on_free(smss_ctrl *ctrl, void *mem) {
  if (mem == nullptr) return;
  --of(ctrl)->live_;
  std::free(mem);
}

}  // namespace test_support
