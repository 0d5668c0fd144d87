#include "core/printf_ex.h"
#include "export/mcard.h"
#include "export/mcard_internal.h"

PRINTF_EX_MODULE(g_px, "unknown");

// The recording export comes with the segment walk; until then nothing is
// exported and the job ends.
int mcard__data_save(mcard_mnode *mnode) {
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) failed when export, not available yet %s:%d\r\n",
           static_cast<void *>(mnode));
  return -1;
}
