/*
 * Gives byte-addressed reads and writes on a card's volume, which is itself accessed only in whole
 * aligned blocks. mcard__device_register stores a node in a process-wide table under a numeric
 * key; mcard_smss_read and mcard_smss_write find the node again through the key in ctl->user_data.
 * Both cut the request into aligned spans and move each one through the module's bounce buffer.
 * That buffer is used without a lock here, so calls for one module must not overlap. A node must
 * be registered before its first call, and calls after it is unregistered fail.
 */
#include "export/mcard_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/printf_ex.h"
#include "export/mcard_internal.h"
#include "platform/volume.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Cards open in the process: a few modules of at most 8 cards each.
constexpr int kSlots = 64;

// Key 0 marks a free slot. keys[i] and nodes[i] form a pair and change together under the lock.
struct device_table {
  std::mutex lock;
  uint32_t keys[kSlots] = {};
  mcard_mnode *nodes[kSlots] = {};
  uint32_t next_key = 1;
};

device_table &table() {
  static device_table t;
  return t;
}

// Refuses key 0 before searching, as free slots carry it. The lock covers the table only, so the
// node must stay alive for as long as the caller uses it.
mcard_mnode *lookup(const smss_ctrl *ctl) {
  if (ctl == nullptr || ctl->user_data == 0) return nullptr;
  device_table &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (int i = 0; i < kSlots; ++i) {
    if (t.keys[i] == ctl->user_data) return t.nodes[i];
  }
  return nullptr;
}

// One request, cut into aligned spans that fit the bounce buffer.
struct span {
  uint64_t start;  // aligned
  uint64_t size;   // aligned
  uint64_t offset; // of the request's first byte in the span
  uint64_t bytes;  // of the request in this span
};

// Needs pos below end. With align 512, pos 1000 and end 2100, start is 512, size 2048, offset 488
// and bytes 1100; the caller then goes on at pos + bytes.
span next_span(uint64_t pos, uint64_t end, uint64_t align) {
  span s{};
  s.start = pos / align * align;
  // Measured from the aligned start, not from pos, so that the rounded size still fits the buffer
  // when MCARD_BUF_SIZE is a multiple of align.
  const uint64_t chunk_end = end < s.start + MCARD_BUF_SIZE ? end : s.start + MCARD_BUF_SIZE;
  s.size = (chunk_end + align - 1) / align * align - s.start;
  s.offset = pos - s.start;
  s.bytes = chunk_end - pos;
  return s;
}

uint64_t alignment(const os_volume *dev) {
  const uint32_t block = os_volume_block_size(dev);
  return block > 512 ? block : 512;
}

}  // namespace

// Returns the new key, or 0 when no slot is free.
uint32_t mcard__device_register(mcard_mnode *mnode) {
  device_table &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (int i = 0; i < kSlots; ++i) {
    if (t.keys[i] != 0) continue;
    uint32_t key = t.next_key++;
    // After 4294967295 the counter wraps to 0, which would mark the slot as free, so the next
    // number is taken.
    if (key == 0) key = t.next_key++;
    t.keys[i] = key;
    t.nodes[i] = mnode;
    return key;
  }
  return 0;
}

// An unknown key or key 0 changes nothing, and the result is 0 either way.
int mcard__device_unregister(uint32_t key) {
  device_table &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  for (int i = 0; i < kSlots; ++i) {
    if (key != 0 && t.keys[i] == key) {
      t.keys[i] = 0;
      t.nodes[i] = nullptr;
    }
  }
  return 0;
}

os_volume *mcard_get_handle(const char *path) { return os_volume_open(path); }

int mcard_get_geometry(os_volume *disk, mcard_geometry *geometry) {
  if (disk == nullptr || geometry == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_get_geometry(hDisk:%p, lpGeometry:%p) Error param. %s:%d\r\n",
             static_cast<void *>(disk), static_cast<void *>(geometry));
    return 0;
  }
  // A volume has no cylinders: one track of one sector per block gives
  // the size exactly.
  const uint32_t block = os_volume_block_size(disk);
  geometry->bytes_per_sector = block;
  geometry->sectors_per_track = 1;
  geometry->tracks_per_cylinder = 1;
  geometry->media_type = 0;
  // A volume of 1048576 bytes with blocks of 512 gives 2048 cylinders.
  geometry->cylinders = static_cast<int64_t>(os_volume_size(disk) / block);
  return 1;
}

// Returns 1 on success and 0 on failure, the reverse of os_volume_seek, so callers test for 0.
int mcard_file_seek64(os_volume *disk, uint64_t pos) {
  if (os_volume_seek(disk, pos) == 0) return 1;
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_file_seek64(hDisk:%p, pos:%I64u)  failed when SetFilePointer(), %lu %s:%d\r\n",
           static_cast<void *>(disk), pos, static_cast<unsigned long>(errno));
  return 0;
}

// Returns size when the whole request was read, otherwise 0. There is no partial count: after a
// failing span the earlier bytes stay in data and the rest is zero.
uint32_t mcard_smss_read(smss_ctrl *ctl, uint64_t pos, uint64_t size, void *data) {
  mcard_mnode *mnode = lookup(ctl);
  if (data == nullptr || size == 0 || size > UINT32_MAX || mnode == nullptr || mnode->dev == nullptr ||
      mnode->mod == nullptr || mnode->mod->bounce == nullptr) {
    return 0;
  }
  os_volume *dev = mnode->dev;
  uint8_t *bounce = mnode->mod->bounce;
  const uint64_t align = alignment(dev);
  auto *out = static_cast<uint8_t *>(data);
  memset(out, 0, size);
  for (uint64_t done = 0; done < size;) {
    const span s = next_span(pos + done, pos + size, align);
    if (mcard_file_seek64(dev, s.start) == 0) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_smss_read(ctl:%p, pos:%I64u, size:%I64u, data:%p)  failed when mcard_file_seek64() %s:%d\r\n",
               static_cast<void *>(ctl), pos, size, data);
      return 0;
    }
    uint32_t got = 0;
    // A short read may not set errno; clearing it keeps an older error out of the log line.
    errno = 0;
    if (os_volume_read(dev, bounce, static_cast<uint32_t>(s.size), &got) != 0 || got != s.size) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_smss_read(ctl:%p, pos:%I64u, size:%I64u, data:%p)  failed when ReadFile(), %lu %s:%d\r\n",
               static_cast<void *>(ctl), pos, size, data, static_cast<unsigned long>(errno));
      return 0;
    }
    memcpy(out + done, bounce + s.offset, s.bytes);
    done += s.bytes;
  }
  return static_cast<uint32_t>(size);
}

// Returns 0 on success and -1 on failure, unlike the byte count of mcard_smss_read. A size of 0
// writes nothing and succeeds. Spans written before a failure stay on the volume.
int32_t mcard_smss_write(smss_ctrl *ctl, uint64_t pos, uint64_t size, const void *data) {
  mcard_mnode *mnode = lookup(ctl);
  if (data == nullptr || mnode == nullptr || mnode->dev == nullptr || mnode->mod == nullptr ||
      mnode->mod->bounce == nullptr) {
    return -1;
  }
  os_volume *dev = mnode->dev;
  uint8_t *bounce = mnode->mod->bounce;
  const uint64_t align = alignment(dev);
  const auto *in = static_cast<const uint8_t *>(data);
  for (uint64_t done = 0; done < size;) {
    const span s = next_span(pos + done, pos + size, align);
    // Whole sectors only: read them, patch the request's bytes, write back.
    if (mcard_file_seek64(dev, s.start) == 0) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_smss_write(ctl:%p, pos:%I64u, size:%I64u, data:%p)  failed when mcard_file_seek64() %s:%d\r\n",
               static_cast<void *>(ctl), pos, size, data);
      return -1;
    }
    uint32_t moved = 0;
    errno = 0;
    // A short read has to fail here: the whole span is written back, so stale bounce bytes would
    // overwrite the request's neighbours.
    if (os_volume_read(dev, bounce, static_cast<uint32_t>(s.size), &moved) != 0 || moved != s.size) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_smss_write(ctl:%p, pos:%I64u, size:%I64u, data:%p)  failed when ReadFile(), %lu %s:%d\r\n",
               static_cast<void *>(ctl), pos, size, data, static_cast<unsigned long>(errno));
      return -1;
    }
    memcpy(bounce + s.offset, in + done, s.bytes);
    // The read moved the volume's position past the span, so it is set back before the write.
    if (mcard_file_seek64(dev, s.start) == 0) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_smss_write(ctl:%p, pos:%I64u, size:%I64u, data:%p)  failed when mcard_file_seek64() %s:%d\r\n",
               static_cast<void *>(ctl), pos, size, data);
      return -1;
    }
    if (os_volume_write(dev, bounce, static_cast<uint32_t>(s.size), &moved) != 0 || moved != s.size) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_smss_write(ctl:%p, pos:%I64u, size:%I64u, data:%p)  failed when WriteFile() %s:%d\r\n",
               static_cast<void *>(ctl), pos, size, data);
      return -1;
    }
    done += s.bytes;
  }
  return 0;
}

void *mcard_smss_malloc(smss_ctrl *, uint32_t size) { return malloc(size); }

void mcard_smss_free(smss_ctrl *, void *mem) { free(mem); }
