// The window cache: one window of the store in memory, moved by whole
// window lengths, writing back only the changed byte range.
#include <cstring>

#include "storage/smss_internal.h"

namespace {

enum : uint32_t { k_read_only = 0, k_write_only = 1, k_read_write = 2 };

// The window start for a window of len bytes wanted at pos: moved back to
// end at the store's end, or to 0 when the window is longer than the store.
uint64_t clamp_start(const smss_dev *dev, uint64_t pos, uint32_t len) {
  const uint64_t end = dev->stor_info.total_stor_size;
  if (pos + len <= end) return pos;
  return end > len ? end - len : 0;
}

void dirty_extend(smss__cache *cache, uint32_t a, uint32_t b) {
  if (!cache->waiting_flush) {
    cache->dirty_area.head = a;
    cache->dirty_area.tai = b;
    return;
  }
  if (a < cache->dirty_area.head) cache->dirty_area.head = a;
  if (b > cache->dirty_area.tai) cache->dirty_area.tai = b;
}

// Fills the buffer from its start position.
int32_t load(smss_dev *dev, smss__cache *cache) {
  // Sectors the medium cannot give come back as zeros (smss__dev_read); a
  // short count is the device's end.
  uint32_t r = smss__dev_read(dev, cache->base_pos_in_stor, cache->cache_len, cache->addr);
  // An info window the device cannot deliver at all reads as broken
  // entries (each cluster is then loaded from its own records) instead of
  // being asked for again, sector by sector, at every entry.
  if (r == 0 && cache->cache_type == k_read_write) {
    memset(cache->addr, 0, cache->cache_len);
    r = cache->cache_len;
  }
  if (r == 0) {
    // The buffer no longer holds what lies at its start: nothing is served
    // from it until a load succeeds.
    cache->data_len = 0;
    return smss_err_read_fail;
  }
  cache->data_len = r < cache->cache_len ? r : cache->cache_len;
  return smss_err_ok;
}

int32_t window_move(smss_dev *dev, smss__cache *cache, uint64_t target) {
  const uint64_t base = cache->base_pos_in_stor;
  const uint64_t len = cache->cache_len;
  if (target == base) return smss_err_ok;
  if (cache->cache_type != k_read_only && cache->waiting_flush) smss__cache_flush(dev, cache);
  uint64_t start = target;
  if (target < base && base - target < len) {
    start = base > len ? base - len : 0;
  } else if (target > base && target - base < len) {
    start = base + len;
  }
  start = clamp_start(dev, start, cache->cache_len);
  // The clamp can leave the target below the window when the store's end
  // is less than a window away; the cursor must stay inside the buffer.
  if (target < start) start = target;
  cache->base_pos_in_stor = start;
  cache->cursor = static_cast<uint32_t>(target - start);
  if (cache->cache_type == k_write_only) return smss_err_ok;
  return load(dev, cache);
}

int32_t advance(smss_dev *dev, smss__cache *cache) {
  return window_move(dev, cache, cache->base_pos_in_stor + cache->data_len);
}

}  // namespace

smss__cache *smss__cache_create(smss_dev *dev, uint32_t type, uint32_t len, uint64_t pos) {
  smss__cache *cache = static_cast<smss__cache *>(smss__malloc(dev, sizeof(smss__cache)));
  uint8_t *addr = len != 0 ? static_cast<uint8_t *>(smss__malloc(dev, len)) : nullptr;
  if (cache == nullptr || addr == nullptr) {
    smss__free(dev, addr);
    smss__free(dev, cache);
    return nullptr;
  }
  pos = clamp_start(dev, pos, len);
  cache->cache_type = type;
  cache->cache_len = len;
  cache->addr = addr;
  cache->base_pos_in_stor = pos;
  // A window whose load failed is loaded again at its first use.
  load(dev, cache);
  return cache;
}

int32_t smss__cache_seek(smss_dev *dev, smss__cache *cache, uint64_t offset, int32_t whence) {
  uint64_t target;
  if (whence == 0) {
    target = offset;
  } else if (whence == 1) {
    target = cache->base_pos_in_stor + cache->cursor + offset;
  } else {
    return smss_err_ok;
  }
  if (target > dev->stor_info.total_stor_size) return smss_err_exceed_end;
  if (target >= cache->base_pos_in_stor && target - cache->base_pos_in_stor < cache->cache_len) {
    cache->cursor = static_cast<uint32_t>(target - cache->base_pos_in_stor);
    // A window whose load failed tries again.
    if (cache->data_len == 0 && cache->cache_type != k_write_only) return load(dev, cache);
    return smss_err_ok;
  }
  return window_move(dev, cache, target);
}

uint32_t smss__cache_read(smss_dev *dev, smss__cache *cache, uint32_t n, void *dst) {
  if (cache->cache_type == k_write_only) return 0;
  uint8_t *out = static_cast<uint8_t *>(dst);
  uint32_t done = 0;
  // Each pass takes what the window holds, then steps to the next one; a
  // window that yields nothing ends the read short.
  while (done < n) {
    const uint32_t avail = cache->data_len > cache->cursor ? cache->data_len - cache->cursor : 0;
    const uint32_t take = n - done < avail ? n - done : avail;
    memcpy(out + done, cache->addr + cache->cursor, take);
    cache->cursor += take;
    done += take;
    if (done == n) break;
    const uint64_t before = cache->base_pos_in_stor;
    if (advance(dev, cache) != smss_err_ok || (take == 0 && cache->base_pos_in_stor == before)) break;
  }
  return done;
}

int32_t smss__cache_write(smss_dev *dev, smss__cache *cache, uint32_t n, const void *src) {
  if (cache->cache_type == k_read_only) return smss_err_illegal_oper;
  const uint8_t *in = static_cast<const uint8_t *>(src);
  while (true) {
    const uint32_t room = cache->cache_len - cache->cursor;
    smss__cache_flush(dev, cache);
    const uint32_t part = n <= room ? n : room;
    memcpy(cache->addr + cache->cursor, in, part);
    dirty_extend(cache, cache->cursor, cache->cursor + part);
    cache->cursor += part;
    cache->waiting_flush = 1;
    if (part == n) return smss_err_ok;
    const uint64_t before = cache->base_pos_in_stor;
    int32_t ret = advance(dev, cache);
    if (ret != smss_err_ok) return ret;
    // At the store's end the window cannot move on: the rest does not fit.
    if (cache->base_pos_in_stor == before) return smss_err_exceed_end;
    in += part;
    n -= part;
  }
}

int32_t smss__cache_flush(smss_dev *dev, smss__cache *cache) {
  if (cache->cache_type == k_read_only) return smss_err_illegal_oper;
  if (!cache->waiting_flush) return smss_err_ok;
  const uint32_t head = cache->dirty_area.head;
  int32_t ret = smss__dev_write(dev, cache->base_pos_in_stor + head, cache->dirty_area.tai - head, cache->addr + head);
  if (ret == smss_err_ok) cache->waiting_flush = 0;
  return ret;
}

int32_t smss__cache_destroy(smss_dev *dev, smss__cache *cache) {
  int32_t ret = smss__cache_flush(dev, cache);
  smss__free(dev, cache->addr);
  smss__free(dev, cache);
  return ret;
}
