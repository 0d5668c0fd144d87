// The contract between the program and the snapshot module: the shared
// object that holds the libavcodec code of mh264_jpg.h, so that only a run
// that makes a picture loads libavcodec and the libraries it pulls in.
//
// The program loads the module on the first mh264_jpg_* call and calls its
// one exported symbol, MH264_JPG_MODULE_ENTRY, with the program's log; the
// module writes its messages there (the process keeps one log).
#ifndef MEDIA_MH264_JPG_MODULE_H
#define MEDIA_MH264_JPG_MODULE_H

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "core/printf_ex.h"

#define MH264_JPG_MODULE_ENTRY "mh264_jpg_module"

struct mh264_jpg_host {
  int (*log)(const char *fmt, va_list ap);
  int32_t (*log_register)(printf_ex_module *mod);
  const char *(*log_time_text)(time_t t);
};

struct mh264_jpg_calls {
  int32_t (*decode)(int32_t type, const char *in, int32_t in_len, uint8_t *out, int32_t *out_len);
  int32_t (*thumbnail)(const uint8_t *stream, int32_t len, int32_t max_width, uint8_t *out,
                       int32_t *out_len);
};

// The module's entry: keeps *host for its log and returns its calls.
using mh264_jpg_module_entry = const mh264_jpg_calls *(*)(const mh264_jpg_host *host);

#endif  // MEDIA_MH264_JPG_MODULE_H
