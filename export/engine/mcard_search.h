// Internal to the export engine: examining one drive, and the camera
// inventory of an accepted card.
#ifndef EXPORT_MCARD_SEARCH_H
#define EXPORT_MCARD_SEARCH_H

#include "export/mcard.h"

// Opens and examines the drive: a card node for a camera card of at least
// 384 MiB with a valid store (its clusters listed, its serials found), or
// null after a message (a store that is not valid is rejected silently).
// The node's device callbacks work through the module's bounce buffer.
mcard_mnode *mcard_info_get(mcard_mod *mod, char disk_sym);

// Fills the card node's serial entries from its recording clusters, in the
// order of their first cluster; serials beyond the first 8 are only counted
// (sn_total). Returns 0, or -1 for a serial that cannot be computed.
int mcard_sn_arr_get(mcard_mnode *mnode);

// Creates a camera node for the 13 bytes of sn and appends it to the card
// node's cameras. Returns it, or null.
mcard_sn_node *mcard_sn_add(mcard_mnode *mnode, const char *sn);

// Appends a descriptor to a camera's cluster list. Returns 0 or -1.
int mcard_cluster_add(mcard_cls_list *list, smss_cluster_desc *info);

#endif  // EXPORT_MCARD_SEARCH_H
