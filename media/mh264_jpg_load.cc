// The program's side of mh264_jpg.h: loads the snapshot module on the first
// call and forwards to it.
#include <mutex>
#include <string>

#include "core/printf_ex.h"
#include "media/mh264_jpg.h"
#include "media/mh264_jpg_module.h"
#include "platform/os.h"

// Forwards the two snapshot calls through a table of functions that the snapshot module hands over
// once it is loaded. The first call of either kind triggers the load; a load that fails leaves the
// table null, and later calls then return -1 without trying again.
PRINTF_EX_MODULE(g_px, "lib.ipc.mh264_jpg.mh264_jpg_load");

namespace {

std::once_flag g_once;
const mh264_jpg_calls *g_calls = nullptr;

void load() {
  const std::string path = os_program_dir() + "/" MH264_JPG_MODULE_FROM_BIN;
  std::string why;
  void *library = os_library_load(path, &why);
  if (library == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg", "[%s] err: cannot load the snapshot module %s: %s %s:%d\n", path.c_str(),
             why.c_str());
    return;
  }
  const auto entry = reinterpret_cast<mh264_jpg_module_entry>(os_library_symbol(library, MH264_JPG_MODULE_ENTRY));
  if (entry == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mh264_jpg", "[%s] err: the snapshot module %s has no %s %s:%d\n", path.c_str(),
             MH264_JPG_MODULE_ENTRY);
    return;
  }
  // Static storage gives the module an address that stays valid; its entry copies the three
  // pointers from it.
  static const mh264_jpg_host host{printf_ex_v, printf_ex_module_register, printf_ex_time_text};
  g_calls = entry(&host);
}

const mh264_jpg_calls *calls() {
  // Threads that arrive during the load wait here, so the plain read of g_calls below sees its
  // final value.
  std::call_once(g_once, load);
  return g_calls;
}

}  // namespace

int32_t mh264_jpg_decode(int32_t type, const char *in, int32_t in_len, uint8_t *out, int32_t *out_len) {
  const mh264_jpg_calls *c = calls();
  return c != nullptr ? c->decode(type, in, in_len, out, out_len) : -1;
}

int32_t mh264_jpg_thumbnail(const uint8_t *stream, int32_t len, int32_t max_width, uint8_t *out, int32_t *out_len) {
  const mh264_jpg_calls *c = calls();
  return c != nullptr ? c->thumbnail(stream, len, max_width, out, out_len) : -1;
}
