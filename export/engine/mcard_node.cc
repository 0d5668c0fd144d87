/*
 * Finds a card's camera nodes and takes them down again, the counterpart of what mcard_mount
 * builds. Only the nodes and their pointer arrays are freed; the cluster descriptors belong to the
 * card.
 */
#include <cstdlib>
#include <cstring>

#include "export/mcard.h"
#include "export/engine/mcard_internal.h"

int mcard_cluster_del(mcard_cls_list *list) {
  if (list == nullptr) return -1;
  free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->data_size = 0;
  return 0;
}

mcard_sn_node *mcard_sn_find(mcard_mnode *mnode, const len_str *sn) {
  if (mnode == nullptr || sn == nullptr) return nullptr;
  mcard_sn_node *node = mnode->sn_nodes.list;
  for (uint32_t i = 0; i < mnode->sn_nodes.counts; ++i, node = node->next) {
    if (sn->len == MCARD_SN_LEN && memcmp(node->sn, sn->data, MCARD_SN_LEN) == 0) return node;
  }
  return nullptr;
}

int mcard_node(mcard_mnode *mnode) {
  if (mnode == nullptr) return -1;
  // Frees from the head until the ring is empty; a node that is its own next is the last one.
  while (mcard_sn_node *node = mnode->sn_nodes.list) {
    if (node->next == node) {
      mnode->sn_nodes.list = nullptr;
    } else {
      node->prev->next = node->next;
      node->next->prev = node->prev;
      mnode->sn_nodes.list = node->next;
    }
    --mnode->sn_nodes.counts;
    mcard_cluster_del(&node->cls1);
    mcard_cluster_del(&node->cls2);
    free(node);
  }
  // The serial mcard_mount stored goes with the nodes.
  if (mnode->mod != nullptr) len_str_clear(&mnode->mod->target_sn);
  return 0;
}
