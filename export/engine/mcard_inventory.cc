// The cameras of a card: serials from the recording clusters, camera nodes
// and their cluster lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/printf_ex.h"
#include "export/engine/mcard_internal.h"
#include "export/engine/mcard_search.h"
#include "export/engine/mcard_serial.h"

// Finds which cameras recorded on a card and builds the bookkeeping kept for each.
// mcard_sn_arr_get reads the serials out of the recording clusters, while mcard_sn_add and
// mcard_cluster_add are the steps mcard_mount uses to make a camera node and fill its two cluster
// lists. Those lists hold pointers into the card's cls_arr, so that array must stay in place while
// they exist.
PRINTF_EX_MODULE(g_px, "unknown");

// A serial that cannot be read ends the survey with -1; the entries counted so far stay, and
// sn_total is not set.
int mcard_sn_arr_get(mcard_mnode *mnode) {
  std::vector<std::string> beyond;  // serials past the first 8
  for (uint32_t i = 0; i < mnode->cls_cnt; ++i) {
    smss_cluster_desc *desc = &mnode->cls_arr[i];
    if (mcard__cls_type(desc) != 1) continue;
    char sn[MCARD_SN_LEN];
    len_str view{MCARD_SN_LEN, sn};
    if (mcard_cls_info_to_sn(desc, &view) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_sn_arr_get(disk_sym:%c) failed when mcard_cls_info_to_sn() %s:%d\n",
               mnode->disk_sym);
      return -1;
    }
    uint32_t e = 0;
    while (e < mnode->sn_cnt && memcmp(mnode->sn_arr[e].sn, sn, MCARD_SN_LEN) != 0) ++e;
    if (e == mnode->sn_cnt) {
      if (mnode->sn_cnt == MCARD_MAX_SERIALS) {
        // The first cameras are still exported; the others are said.
        const std::string serial(sn, MCARD_SN_LEN);
        if (std::find(beyond.begin(), beyond.end(), serial) == beyond.end()) beyond.push_back(serial);
        // e equals sn_cnt here, so going on to the count below would write past the last filled
        // entry.
        continue;
      }
      mcard_sn_entry &entry = mnode->sn_arr[mnode->sn_cnt++];
      entry.sn_len = MCARD_SN_LEN;
      memcpy(entry.sn, sn, MCARD_SN_LEN);
    }
    mnode->sn_arr[e].cls_cnt += 1;
  }
  mnode->sn_total = mnode->sn_cnt + static_cast<uint32_t>(beyond.size());
  if (!beyond.empty()) {
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_sn_arr_get(disk_sym:%c) holds %u cameras, the limited number is %d %s:%d\n",
             mnode->disk_sym, mnode->sn_total, static_cast<int>(MCARD_MAX_SERIALS));
  }
  return 0;
}

// Does not look for a duplicate: mcard_mount asks mcard_sn_find first.
mcard_sn_node *mcard_sn_add(mcard_mnode *mnode, const char *sn) {
  PX_STAMP(g_px, PX_TAG, "mcard", "[%s] tag: mcard_sn_add(mnode:%p)  . %s:%d\r\n", static_cast<void *>(mnode));
  auto *node = static_cast<mcard_sn_node *>(calloc(1, sizeof(mcard_sn_node)));
  if (node == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_sn_add(mnode:%p)  failed when calloc() %s:%d\r\n",
             static_cast<void *>(mnode));
    return nullptr;
  }
  // Takes MCARD_SN_LEN bytes, with no terminator needed. sn_str points into the node itself, so a
  // node must not be moved or copied.
  memcpy(node->sn, sn, MCARD_SN_LEN);
  node->sn_str = len_str{MCARD_SN_LEN, node->sn};
  node->cls1.type = 1;
  node->cls1.owner = node;
  node->cls2.type = 2;
  node->cls2.owner = node;
  node->mnode = mnode;
  mcard__ring_append(&mnode->sn_nodes.list, node);
  mnode->sn_nodes.counts += 1;
  return node;
}

int mcard_cluster_add(mcard_cls_list *list, smss_cluster_desc *info) {
  if (list == nullptr || info == nullptr) return -1;
  // Room for 32 at first, doubled whenever a power of two above that fills.
  const uint32_t n = list->count;
  if (n == 0 || (n >= 32 && (n & (n - 1)) == 0)) {
    // With 32 entries room becomes 64, with 64 it becomes 128; counts such as 33 or 48 skip this
    // branch.
    const size_t room = n == 0 ? 32 : 2 * static_cast<size_t>(n);
    auto *items = static_cast<smss_cluster_desc **>(realloc(list->items, room * sizeof(smss_cluster_desc *)));
    if (items == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_cluster_add(smss:%p, info:%p)  failed when mcard_array_expand() %s:%d\r\n",
               static_cast<void *>(list), static_cast<void *>(info));
      // The old array and count are untouched, so the list stays usable.
      return -1;
    }
    list->items = items;
  }
  list->items[n] = info;
  list->count = n + 1;
  list->data_size += info->data_size;
  return 0;
}
