// Length strings: a byte string that carries its length.
//
// A zero-filled len_str is the empty string. An owned len_str holds a heap
// buffer of len + 1 bytes, always zero-terminated. The same two fields also
// serve as a buffer descriptor (data owned by someone else, len its
// capacity); such a descriptor is never given to len_str_dup or
// len_str_clear.
//
// No shared state: safe for concurrent use on different strings.
#ifndef CORE_LEN_STR_H
#define CORE_LEN_STR_H

#include <cstdint>

struct len_str {
  uint32_t len;  // bytes in data, not counting the terminating zero
  char *data;    // owned, zero-terminated, or null
};

// Replaces the contents of s with n bytes from src (n zero bytes when src
// is null). n == 0 leaves s empty. Returns 0; -1 when s is null or memory
// runs out (s is then empty).
int len_str_dup(len_str *s, uint32_t n, const void *src);

// Releases the data and leaves s empty. Returns 0; -1 when s is null.
int len_str_clear(len_str *s);

#endif  // CORE_LEN_STR_H
