#include "core/len_str.h"

#include <cstdlib>
#include <cstring>

int len_str_dup(len_str *s, uint32_t n, const void *src) {
  if (s == nullptr) return -1;
  // The old data is released only after the copy, so src may point into it.
  char *data = nullptr;
  if (n != 0) {
    data = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (data != nullptr) {
      if (src != nullptr) {
        memcpy(data, src, n);
      } else {
        memset(data, 0, n);
      }
      data[n] = '\0';
    }
  }
  free(s->data);
  s->data = data;
  s->len = data != nullptr ? n : 0;
  return (n != 0 && data == nullptr) ? -1 : 0;
}

int len_str_clear(len_str *s) {
  if (s == nullptr) return -1;
  free(s->data);
  s->data = nullptr;
  s->len = 0;
  return 0;
}
