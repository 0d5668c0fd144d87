// Internal to the export engine: what its units and its entry
// (export/mcard.cc) share beyond export/engine/mcard_engine.h.
#ifndef EXPORT_MCARD_INTERNAL_H
#define EXPORT_MCARD_INTERNAL_H

#include <cstdint>

#include "export/engine/mcard_engine.h"
#include "export/mcard.h"

// Size of the module's bounce and segment buffers (3 MiB each).
constexpr uint32_t MCARD_BUF_SIZE = 3145728;

// Appends node at the tail of the ring whose first element is *first (the
// first element's prev is the last).
template <class T>
void mcard__ring_append(T **first, T *node) {
  if (*first == nullptr) {
    node->prev = node;
    node->next = node;
    *first = node;
    return;
  }
  node->prev = (*first)->prev;
  node->next = *first;
  (*first)->prev->next = node;
  (*first)->prev = node;
}

// Fills the module's card list, card count and drive letters. Returns 0
// (also when nothing was found), or -1 when more than 8 cards were found.
int mcard_search_part(mcard_mod *mod);

// Releases one card node that is no longer in a module's list: its cluster
// descriptors, its storage reader instance and its volume.
void mcard__mnode_release(mcard_mnode *mnode);

// Puts the listing file this module wrote in place of the configured name
// (its temporary is removed when that fails, which is logged).
void mcard__listing_close(mcard_mod *mod);

// Clusters whose summaries the card's survey and listing repaired on the
// card itself (none when the card is read-only: repairs stay in memory).
uint32_t mcard__clusters_repaired(const mcard_mnode *mnode);

// Empties a cluster list (its items array released). Returns 0, or -1 for
// null.
int mcard_cluster_del(mcard_cls_list *list);

// Exports the card node's camera as its job arguments say, into the
// module's export folder (mod->out). Returns 0, or -1 when the job does not
// fit the camera or the disk is full (the job then ends).
int mcard__data_save(mcard_mnode *mnode);

#endif  // EXPORT_MCARD_INTERNAL_H
