// The module's side: its entry, and the log functions its code calls,
// forwarded to the program that loaded it.
#include "media/mh264_jpg.h"
#include "media/mh264_jpg_module.h"

namespace {
mh264_jpg_host g_host;
}  // namespace

int printf_ex(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int written = g_host.log(fmt, ap);
  va_end(ap);
  return written;
}

int32_t printf_ex_module_register(printf_ex_module *mod) { return g_host.log_register(mod); }

const char *printf_ex_time_text(time_t t) { return g_host.log_time_text(t); }

extern "C" __attribute__((visibility("default"))) const mh264_jpg_calls *mh264_jpg_module(
    const mh264_jpg_host *host) {
  static const mh264_jpg_calls calls{mh264_jpg_decode, mh264_jpg_thumbnail};
  g_host = *host;
  return &calls;
}
