/*
 * Gives the store reader raw access to a card's volume. Each read or write callback finds its card
 * node from the control record, checks its arguments, refuses at once when the card is already
 * marked removed, and otherwise goes through the volume layer. A failed access is judged for
 * removal from its error, the volume's presence and the distance over which EIO has persisted.
 * That state lives in the card node, where mcard_smss_read_fault also finds how the last attempted
 * read failed.
 */
#include "export/engine/mcard_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "export/engine/mcard_internal.h"
#include "platform/volume.h"
#include "storage/smss_owner.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

mcard_mnode *lookup(const smss_ctrl *ctl) { return static_cast<mcard_mnode *>(smss_owner_of(ctl)); }

constexpr uint64_t kClusterGuess = 134217728;  // 128 MiB, when the store does not say

// After a failed access at pos: marks the card gone when it is. Returns
// true when it is.
bool note_failure(mcard_mnode *mnode, uint64_t pos, int err) {
  // The first EIO sets the start of the run and later ones keep it, until a good read in
  // mcard_smss_read ends it.
  if (err == EIO && !mnode->eio_run) {
    mnode->eio_run = true;
    mnode->eio_from = pos;
  }
  // The positions are unsigned and failures may run backwards, so the smaller is taken from the
  // larger: a start of 4096 and a failure at 1024 give 3072.
  const uint64_t span = !mnode->eio_run ? 0 : pos > mnode->eio_from ? pos - mnode->eio_from : mnode->eio_from - pos;
  const uint64_t cluster = mnode->stor_info.cluster_size != 0 ? mnode->stor_info.cluster_size : kClusterGuess;
  if (!mcard__card_gone(err, os_volume_present(mnode->dev) != 0, err == EIO ? span : 0, cluster)) return false;
  // The exchange returns the old value, so the removal is logged once however many accesses fail.
  if (__atomic_exchange_n(&mnode->removed, 1, __ATOMIC_ACQ_REL) == 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_smss_io(pos:%I64u) the card was removed (errno %d) %s:%d\n", pos,
             err);
  }
  return true;
}

// A card that went away fails every access at once, as a missing device
// does, so that no one retries it piece by piece.
bool gone(const mcard_mnode *mnode) {
  if (!mcard_card_removed(mnode)) return false;
  errno = ENODEV;
  return true;
}

}  // namespace

bool mcard__card_gone(int err, bool present, uint64_t eio_span, uint64_t cluster_size) {
  // A span equal to the cluster size still counts as damage: with 134217728, removal is assumed
  // from 134217729 bytes on.
  return err == ENODEV || err == ENXIO || !present || eio_span > cluster_size;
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
  // A volume of 1048576 bytes in blocks of 512 gives 2048 cylinders.
  geometry->cylinders = static_cast<int64_t>(os_volume_size(disk) / block);
  return 1;
}

uint32_t mcard_smss_read(smss_ctrl *ctl, uint64_t pos, uint64_t size, void *data) {
  mcard_mnode *mnode = lookup(ctl);
  // Zero is the failure value, so an empty read is refused; a size over 32 bits could not be
  // returned.
  if (data == nullptr || size == 0 || size > UINT32_MAX || mnode == nullptr || mnode->dev == nullptr ||
      mnode->mod == nullptr || mnode->mod->bounce == nullptr) {
    return 0;
  }
  if (gone(mnode)) return 0;
  errno = 0;
  // Cleared before the attempt, so that a good read leaves no earlier fault for
  // mcard_smss_read_fault.
  mnode->read_medium = false;
  if (os_volume_read_at(mnode->dev, pos, data, size, mnode->mod->bounce, MCARD_BUF_SIZE) != 0) {
    // Kept at once, because logging and the presence check may change errno before it is handed
    // back.
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_smss_read(pos:%I64u, size:%I64u)  failed when ReadFile(), %lu %s:%d\n", pos, size,
             static_cast<unsigned long>(err));
    // A card that went away is not read around sector by sector.
    const bool removed = note_failure(mnode, pos, err);
    mnode->read_medium = !removed && os_volume_read_failed_on_medium(mnode->dev, pos, size, err) != 0;
    errno = removed ? ENODEV : err;
    return 0;
  }
  mnode->eio_run = false;
  mnode->bytes_read += size;
  return static_cast<uint32_t>(size);
}

int32_t mcard_smss_read_fault(smss_ctrl *ctl) {
  const mcard_mnode *mnode = lookup(ctl);
  return mnode != nullptr && mnode->read_medium ? 1 : 0;
}

int32_t mcard_smss_write(smss_ctrl *ctl, uint64_t pos, uint64_t size, const void *data) {
  mcard_mnode *mnode = lookup(ctl);
  if (data == nullptr || mnode == nullptr || mnode->dev == nullptr || mnode->mod == nullptr ||
      mnode->mod->bounce == nullptr) {
    return -1;
  }
  if (gone(mnode)) return -1;
  errno = 0;
  if (os_volume_write_at(mnode->dev, pos, data, size, mnode->mod->bounce, MCARD_BUF_SIZE) != 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard_smss_write(pos:%I64u, size:%I64u)  failed when WriteFile(), %lu %s:%d\n", pos, size,
             static_cast<unsigned long>(err));
    errno = note_failure(mnode, pos, err) ? ENODEV : err;
    return -1;
  }
  return 0;
}

void *mcard_smss_malloc(smss_ctrl *, uint32_t size) { return malloc(size); }

void mcard_smss_free(smss_ctrl *, void *mem) { free(mem); }
