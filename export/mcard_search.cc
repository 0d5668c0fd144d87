#include <cstdlib>

#include "export/mcard.h"
#include "export/mcard_internal.h"
#include "platform/volume.h"

// Discovery comes with the platform volume layer: until then no drive is
// examined and the module holds no card.
int mcard_search_part(mcard_mod *mod) {
  if (mod != nullptr) {
    mod->mnodes = nullptr;
    mod->mnode_cnt = 0;
  }
  return 0;
}

void mcard__mnode_release(mcard_mnode *mnode) {
  if (mnode == nullptr) return;
  mcard_node(mnode);
  free(mnode->cls_arr);
  if (mnode->stor != nullptr) smss_destroy(mnode->stor);
  if (mnode->dev != nullptr) {
    if (mnode->mod != nullptr && mnode->mod->cur_dev == mnode->dev) mnode->mod->cur_dev = nullptr;
    os_volume_close(mnode->dev);
  }
  free(mnode);
}
