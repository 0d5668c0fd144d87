// Mounting one camera of a card: its clusters gathered into sorted lists,
// and its segments written to the listing file when one is configured.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/printf_ex.h"
#include "core/sort.h"
#include "export/engine/mcard_search.h"
#include "export/engine/mcard_internal.h"
#include "export/engine/mcard_serial.h"
#include "platform/fs.h"

// Gathers the clusters of one camera from a card's cluster array into two lists by type, sorts
// them by key and, when a listing is configured, writes a line for each segment found. mcard_mount
// opens the listing first, so that the lines can be written once the lists are sorted. The stream,
// its folder and its temporary name live in the module and serve later mounts too, until
// mcard__listing_close renames the file into place. Before the same camera is mounted again
// mcard_node must empty the card's nodes, or its clusters would be listed twice.
PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The array holds pointers, hence the double indirection. The sign of the 32-bit difference gives
// the order (keys 5 and 9 give -4, so 5 comes first), which holds only while the keys of a list
// lie less than 2^31 apart.
int by_owner_field(const void *a, const void *b, void *) {
  const auto *x = *static_cast<smss_cluster_desc *const *>(a);
  const auto *y = *static_cast<smss_cluster_desc *const *>(b);
  return static_cast<int32_t>(mcard__cls_key(x) - mcard__cls_key(y));
}

// The listing file's place is a setting (MCARD_LISTING_FILE); without it
// nothing is listed. It is written to a temporary of this process beside
// it and renamed into place when the module is released, so that it holds
// this run's listing only and a link planted at its name is replaced, never
// followed.
void listing_open(mcard_mod *mod, const char *sn) {
  // A later mount on the same module goes on writing to the listing already open.
  if (mod->listing != nullptr) return;
  const char *setting = getenv("MCARD_LISTING_FILE");
  if (setting == nullptr || setting[0] == '\0') return;
  const std::string path = setting;
  const size_t slash = path.rfind('/');
  // "list.txt" gives folder "." and name "list.txt"; "/list.txt" gives "/"; "/a/list.txt" gives
  // "/a".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Keeps the temporaries of several modules in one process apart, where the process id is the
  // same.
  static std::atomic<uint32_t> opened{0};
  snprintf(mod->listing_temp, sizeof mod->listing_temp, ".mcard-listing-%d-%u.tmp", os_process_id(),
           static_cast<unsigned>(opened.fetch_add(1)));
  const bool fits = !name.empty() && name.size() < sizeof mod->listing_name;
  // No system call has failed in this case, so errno is set by hand for the message below. A
  // setting that ends in a slash leaves an empty name.
  if (!fits) errno = name.empty() ? EISDIR : ENAMETOOLONG;
  const int dir = fits ? os_fs_open_dir_path(folder.c_str()) : -1;
  const int fd = dir >= 0 ? os_fs_create(dir, mod->listing_temp, 0644) : -1;
  mod->listing = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (mod->listing == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(sn:%s)  failed when fopen(%s) with syserr[%s] %s:%d\n", sn,
             setting, strerror(errno));
    // Without a stream nothing else owns the descriptor, so it is closed here and the empty
    // temporary removed. The mount itself goes on without a listing.
    if (fd >= 0) {
      os_fs_close(fd);
      os_fs_remove(dir, mod->listing_temp, false);
    }
    if (dir >= 0) os_fs_close(dir);
    return;
  }
  // The folder stays open because the rename in mcard__listing_close is made relative to it.
  mod->listing_dir = dir;
  snprintf(mod->listing_name, sizeof mod->listing_name, "%s", name.c_str());
}

// Returns false when the mount must fail (out of memory).
bool list_segments(mcard_mod *mod, mcard_mnode *mnode, const mcard_sn_node *cam, const char *sn) {
  // The serial in the node has no terminator, and the %s below needs one.
  char serial[MCARD_SN_LEN + 1] = {};
  memcpy(serial, cam->sn, MCARD_SN_LEN);
  fputc('\n', mod->listing);
  for (uint32_t i = 0; i < cam->cls1.count; ++i) {
    const smss_cluster_desc *desc = cam->cls1.items[i];
    // Asks for at least one element, since malloc(0) may return null and would pass for lack of
    // memory.
    auto *segs = static_cast<smss_seg_info *>(malloc((desc->seg_cnt != 0 ? desc->seg_cnt : 1) * sizeof(smss_seg_info)));
    if (segs == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when malloc() %s:%d\r\n",
               static_cast<void *>(mod), sn);
      return false;
    }
    smss_hdl *reader = smss_cluster_open(mnode->stor, desc->phy_id, 'r');
    if (reader == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when smss_cluster_open() %s:%d\r\n",
               static_cast<void *>(mod), sn);
      free(segs);
      continue;
    }
    int32_t count = 0;
    if (smss_segment_list(mnode->stor, reader, 0, nullptr, static_cast<int32_t>(desc->seg_cnt), segs, &count) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when smss_segment_list() %s:%d\r\n",
               static_cast<void *>(mod), sn);
    } else {
      for (int32_t k = 0; k < count; ++k) {
        // The listing shows times 8 hours ahead of UTC, whatever the zone.
        const char *start = printf_ex_time_text(static_cast<time_t>((segs[k].start_time + 28800000) / 1000));
        const char *end = printf_ex_time_text(static_cast<time_t>((segs[k].end_time + 28800000) / 1000));
        // The numbers are printed as recorded and only the texts are shifted: a start of 0 prints
        // 0 beside the text for second 28800.
        fprintf(mod->listing,
                "sn[%s] cls_type[%d] cid[%d] sid[%d] start[%" PRIu64 " %s] end[%" PRIu64 " %s] seg_cnt[%d]\n", serial, 1,
                static_cast<int>(desc->phy_id), static_cast<int>(segs[k].sid), segs[k].start_time, start,
                segs[k].end_time, end, static_cast<int>(count));
        mod->listing_cnt += 1;
      }
    }
    smss_cluster_close(mnode->stor, reader);
    free(segs);
  }
  fflush(mod->listing);
  return true;
}

}  // namespace

void mcard__listing_close(mcard_mod *mod) {
  if (mod->listing == nullptr) return;
  // The stream's error flag must be read before fclose, after which the stream is gone. It also
  // tells of writes that failed in earlier mounts.
  const bool written = fflush(mod->listing) == 0 && ferror(mod->listing) == 0;
  const bool closed = fclose(mod->listing) == 0;
  mod->listing = nullptr;
  if (!written || !closed ||
      os_fs_rename(mod->listing_dir, mod->listing_temp, mod->listing_dir, mod->listing_name, true) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_destroy() failed to write the listing file %s: %s %s:%d\n",
             mod->listing_name, strerror(errno));
    os_fs_remove(mod->listing_dir, mod->listing_temp, false);
  }
  os_fs_close(mod->listing_dir);
}

// Returns the card node, not the camera's, or null on failure. Camera nodes and lists made before
// a late failure stay on the card until mcard_node removes them.
mcard_mnode *mcard_mount(mcard_mod *mod, const mcard_mount_param *param) {
  if (mod == nullptr || param == nullptr) return nullptr;
  const char *sn = param->sn[0] != '\0' ? param->sn : " ";
  listing_open(mod, sn);

  mcard_mnode *mnode = mod->mnodes;
  for (uint32_t i = 0; i < mod->mnode_cnt && mnode->disk_sym != param->disk_sym; ++i) mnode = mnode->next;
  // The cards form a ring, so the search is bounded by the count and ends back on the first card
  // when none matches; the symbol is therefore compared once more.
  if (mnode == nullptr || mnode->disk_sym != param->disk_sym) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when get mnode, %c %s:%d\r\n",
             static_cast<void *>(mod), sn, param->disk_sym);
    return nullptr;
  }
  if (mnode->sn_cnt == 0 || mnode->cls_cnt == 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  empty data of such ipc in sd card %s:%d\r\n",
             static_cast<void *>(mod), sn);
    return nullptr;
  }
  if (len_str_dup(&mod->target_sn, MCARD_SN_LEN, param->sn) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when len_str_dup() %s:%d\r\n",
             static_cast<void *>(mod), sn);
    return nullptr;
  }

  for (uint32_t i = 0; i < mnode->cls_cnt; ++i) {
    smss_cluster_desc *desc = &mnode->cls_arr[i];
    // The first pass makes the camera's node and later passes find it, so the node exists even
    // when no cluster turns out to be the camera's.
    mcard_sn_node *cam = mcard_sn_find(mnode, &mod->target_sn);
    if (cam == nullptr) cam = mcard_sn_add(mnode, mod->target_sn.data);
    if (cam == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when mcard_sn_add() %s:%d\r\n",
               static_cast<void *>(mod), sn);
      continue;
    }
    char serial[MCARD_SN_LEN];
    len_str view{MCARD_SN_LEN, serial};
    if (mcard_cls_info_to_sn(desc, &view) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when mcard_cls_info_to_sn() %s:%d\r\n",
               static_cast<void *>(mod), sn);
      return nullptr;
    }
    const uint8_t type = mcard__cls_type(desc);
    // Clusters of the card's other cameras, and those of a type other than 1 or 2, are passed
    // over.
    if (memcmp(serial, mod->target_sn.data, MCARD_SN_LEN) != 0 || (type != 1 && type != 2)) continue;
    if (mcard_cluster_add(type == 1 ? &cam->cls1 : &cam->cls2, desc) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when mcard_cluster_add(). %s:%d\r\n",
               static_cast<void *>(mod), sn);
    }
  }

  // Covers every camera node on the card, not just the one asked for. Sorting comes before
  // list_segments, which writes the clusters in list order.
  mcard_sn_node *cam = mnode->sn_nodes.list;
  for (uint32_t i = 0; i < mnode->sn_nodes.counts; ++i, cam = cam->next) {
    array_sort(cam->cls2.items, cam->cls2.count, sizeof(smss_cluster_desc *), by_owner_field, nullptr);
    array_sort(cam->cls1.items, cam->cls1.count, sizeof(smss_cluster_desc *), by_owner_field, nullptr);
    if (cam->cls1.count != 0 && mod->listing != nullptr && !mod->planning && !list_segments(mod, mnode, cam, sn)) {
      return nullptr;
    }
  }
  return mnode;
}
