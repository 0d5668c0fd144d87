// Card discovery: the removable drives, each opened raw and accepted when
// it holds a camera store of the size a camera uses.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/printf_ex.h"
#include "export/mcard.h"
#include "export/engine/mcard_device.h"
#include "export/engine/mcard_search.h"
#include "export/engine/mcard_internal.h"
#include "platform/volume.h"
#include "storage/smss_owner.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

constexpr uint64_t kMinCardSize = 402653184;  // 384 MiB
constexpr uint64_t kClusterGuess = 134217728;  // 128 MiB

// Keeps a reason for the user. Once MCARD_MAX_NOTES are held, further ones are dropped without an
// error.
void note(mcard_mod *mod, char disk_sym, int32_t kind, int32_t err) {
  if (mod == nullptr || mod->note_cnt >= MCARD_MAX_NOTES) return;
  mod->notes[mod->note_cnt++] = mcard_card_note{disk_sym, kind, err};
}

// Undoes what mcard_info_get made of a node that is not accepted.
mcard_mnode *reject(mcard_mnode *mnode, uint32_t key) {
  // The key has to be given up here because mcard__mnode_release takes it from the store, and a
  // node may fail before it has one. Clearing stor keeps the release from destroying the store and
  // unregistering the key a second time.
  smss_owner_unregister(key);
  if (mnode->stor != nullptr) {
    smss_destroy(mnode->stor);
    mnode->stor = nullptr;
  }
  mcard__mnode_release(mnode);
  return nullptr;
}

}  // namespace

// Each check needs what the one before it left in the node: the device, its geometry, the store,
// then the cluster list and serials. The node starts zeroed, so a failure at any step can go
// through reject, which skips the parts not yet made.
mcard_mnode *mcard_info_get(mcard_mod *mod, char disk_sym) {
  auto *mnode = static_cast<mcard_mnode *>(calloc(1, sizeof(mcard_mnode)));
  if (mnode == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when calloc() %s:%d\r\n", disk_sym);
    return nullptr;
  }
  mnode->mod = mod;
  // The store is given this key as its user data instead of the node's address. A key of 0 means
  // the registration failed; the drive is then not opened and is noted with ENOMEM.
  const uint32_t key = smss_owner_register(mnode);
  char path[256];
  if (key != 0 && os_volume_drive_path(disk_sym, path, sizeof path) == 0) {
    mnode->dev = mcard_get_handle(path);
  }
  if (mnode->dev == nullptr) {
    // errno is read before the log call below can change it.
    note(mod, disk_sym, MCARD_NOTE_OPEN, key != 0 ? errno : ENOMEM);
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when mcard_get_handle(), disk_sym:%c %s:%d\r\n",
             disk_sym, disk_sym);
    return reject(mnode, key);
  }
  mcard_geometry geometry{};
  if (mcard_get_geometry(mnode->dev, &geometry) == 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when mcard_get_geometry(), disk_sym:%c %s:%d\r\n",
             disk_sym, disk_sym);
    return reject(mnode, key);
  }
  // The first factor is widened so the whole product is computed in 64 bits. With 512-byte
  // sectors, 63 per track and 255 tracks, a cylinder holds 8225280 bytes, and 3800 of them make
  // 31256064000, far beyond 32 bits.
  const uint64_t size = static_cast<uint64_t>(geometry.bytes_per_sector) * geometry.sectors_per_track *
                        geometry.tracks_per_cylinder * static_cast<uint64_t>(geometry.cylinders);
  // Below the floor only a card named by the user is looked at (a small
  // stick is not a camera card): a partial image of a failing card, read
  // as far as it goes and never written.
  const bool small = size < kMinCardSize;
  if (small && os_volume_drive_named(disk_sym) == 0) {
    note(mod, disk_sym, MCARD_NOTE_TOO_SMALL, 0);
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) [%lld]disk space is not enough %s:%d\r\n", disk_sym,
             static_cast<long long>(size));
    return reject(mnode, key);
  }

  smss_ctrl ctrl{};
  ctrl.user_data = key;
  ctrl.seg_cache_num = 16;
  ctrl.seg_index_cache_num = 2048;
  // One cache entry for each 128 MiB plus three spare: a 32 GiB card gets 256 + 3 = 259.
  ctrl.cluster_cache_num = static_cast<uint32_t>(size / kClusterGuess + 3);
  // Leaving the write callback null is what keeps a small image unwritten;
  // mcard__clusters_repaired also tests it.
  ctrl.dev_write = small ? nullptr : mcard_smss_write;
  ctrl.dev_read = mcard_smss_read;
  ctrl.dev_read_fault = mcard_smss_read_fault;
  ctrl.dev_malloc = mcard_smss_malloc;
  ctrl.dev_free = mcard_smss_free;
  mnode->stor = smss_create(&ctrl);
  if (mnode->stor == nullptr) {
    note(mod, disk_sym, MCARD_NOTE_NOT_CAMERA, 0);
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when smss_create() %s:%d\r\n", disk_sym);
    return reject(mnode, key);
  }
  // Missing store information does not by itself reject a card of normal size, but a small one
  // cannot be accepted without it.
  const bool have_info = smss_info_get(mnode->stor, &mnode->stor_info) == 0;
  if (have_info && mnode->stor_info.state != 0) {
    note(mod, disk_sym, small ? MCARD_NOTE_TOO_SMALL : MCARD_NOTE_NOT_CAMERA, 0);
    return reject(mnode, key);
  }
  // A partial image is known by a store that claims more bytes than the drive has: 256 MiB holding
  // the start of a 32 GiB store goes on, while a store that fits inside the 256 MiB is refused.
  if (small && (!have_info || mnode->stor_info.total_stor_size <= size)) {
    // A whole store this small is no camera's.
    note(mod, disk_sym, MCARD_NOTE_TOO_SMALL, 0);
    return reject(mnode, key);
  }
  if (mnode->stor->scanned != 0) {
    note(mod, disk_sym, MCARD_NOTE_SCANNED, 0);
  } else if (small) {
    note(mod, disk_sym, MCARD_NOTE_PARTIAL, 0);
  }

  mnode->disk_sym = disk_sym;
  // As many descriptors as the store has clusters: a guess from the card
  // size would drop the clusters beyond it on cards with small clusters.
  uint64_t cap = size / kClusterGuess + 1;
  // The larger of the two counts wins. A 32 GiB card gives a guess of 257, so a store reporting
  // 512 clusters gets 512 descriptors. Without store information the guess stands.
  if (have_info && mnode->stor_info.total_cluster_num > cap) cap = mnode->stor_info.total_cluster_num;
  mnode->cls_cap = static_cast<uint32_t>(cap);
  mnode->cls_arr = static_cast<smss_cluster_desc *>(calloc(mnode->cls_cap, sizeof(smss_cluster_desc)));
  if (mnode->cls_arr == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when malloc() %s:%d\r\n", disk_sym);
    return reject(mnode, key);
  }
  int32_t count = 0;
  if (smss_cluster_list(mnode->stor, 0, static_cast<int32_t>(mnode->cls_cap), mnode->cls_arr, &count) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when smss_cluster_list() %s:%d\r\n", disk_sym);
    return reject(mnode, key);
  }
  mnode->cls_cnt = static_cast<uint32_t>(count);
  if (mcard_sn_arr_get(mnode) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_info_get(disk_sym:%c) failed when mcard_sn_arr_get() %s:%d\r\n", disk_sym);
    return reject(mnode, key);
  }
  // Not a failure: the card is accepted, and the note carries the total number of cameras found on
  // it.
  if (mnode->sn_total > mnode->sn_cnt) note(mod, disk_sym, MCARD_NOTE_CAMERAS, static_cast<int32_t>(mnode->sn_total));
  return mnode;
}

int mcard_search_part(mcard_mod *mod) {
  if (mod == nullptr) return 0;
  mod->mnodes = nullptr;
  mod->mnode_cnt = 0;
  os_volume_refresh();
  char first = 0;
  for (char letter = 'C'; letter <= 'Z' && first == 0; ++letter) {
    if (os_volume_drive_type(letter) == OS_DRIVE_REMOVABLE) first = letter;
  }
  if (first == 0) return 0;
  for (char letter = first; letter <= 'X'; ++letter) {
    if (os_volume_drive_type(letter) != OS_DRIVE_REMOVABLE) continue;
    mcard_mnode *mnode = mcard_info_get(mod, letter);
    // A rejected drive has left its note where there was one to leave, and the search goes on with
    // the next letter.
    if (mnode == nullptr) continue;
    // The card that exceeds the limit is still put on the ring and counted before -1 is returned,
    // so it can be released like the others. Only its letter is not stored, as disk_syms has no
    // place for it.
    if (mod->mnode_cnt < MCARD_MAX_CARDS) mod->disk_syms[mod->mnode_cnt] = letter;
    mcard__ring_append(&mod->mnodes, mnode);
    mod->mnode_cnt += 1;
    if (mod->mnode_cnt > MCARD_MAX_CARDS) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_search_part(mod:%p) the limited number is %d %s:%d\r\n",
               static_cast<void *>(mod), static_cast<int>(MCARD_MAX_CARDS));
      return -1;
    }
  }
  return 0;
}

// Without a write callback, or on a read-only volume, no repair reaches the card, so the answer is
// 0.
uint32_t mcard__clusters_repaired(const mcard_mnode *mnode) {
  if (mnode->stor == nullptr || mnode->stor->ctrl.dev_write == nullptr || mnode->dev == nullptr ||
      os_volume_read_only(mnode->dev) != 0) {
    return 0;
  }
  const smss_pass_report &survey = mnode->stor->survey;
  const smss_pass_report &listing = mnode->stor->listing;
  // A cluster the survey repaired loads cleanly in the listing; one named
  // again had a repair that did not stick.
  uint32_t n = survey.repaired;
  const uint32_t kept = std::min<uint32_t>(survey.repaired, smss_report_kept);
  // Adds the listing's repairs that the survey did not name. If the survey repaired clusters 5, 9
  // and 12 and the listing 9 and 20, only 20 is new and the result is 4. Both loops stop at the
  // ids a report keeps, though its count may be higher.
  for (uint32_t i = 0; i < listing.repaired && i < smss_report_kept; ++i) {
    bool seen = false;
    for (uint32_t j = 0; j < kept && !seen; ++j) seen = survey.repaired_cid[j] == listing.repaired_cid[i];
    if (!seen) ++n;
  }
  return n;
}

void mcard__mnode_release(mcard_mnode *mnode) {
  if (mnode == nullptr) return;
  mcard_node(mnode);
  free(mnode->cls_arr);
  if (mnode->stor != nullptr) {
    // The key is copied out first because it lives inside the store that is destroyed next. The
    // device is closed after the store that reads and writes through it.
    const uint32_t key = mnode->stor->ctrl.user_data;
    smss_destroy(mnode->stor);
    smss_owner_unregister(key);
  }
  if (mnode->dev != nullptr) {
    os_volume_close(mnode->dev);
  }
  free(mnode);
}
