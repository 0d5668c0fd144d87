#include "core/printf_ex.h"
#include "export/mcard.h"
#include "export/mcard_internal.h"

PRINTF_EX_MODULE(g_px, "unknown");

// Mounting comes with camera inventory; until then no camera mounts and a
// job ends at its first camera.
mcard_mnode *mcard_mount(mcard_mod *mod, const mcard_mount_param *param) {
  const char *sn = (param != nullptr && param->sn[0] != '\0') ? param->sn : " ";
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_mount(mod:%p, sn:%s)  failed when mount, not available yet %s:%d\r\n",
           static_cast<void *>(mod), sn);
  return nullptr;
}
