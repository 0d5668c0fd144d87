#include "core/sort.h"

#include <cstdint>
#include <cstring>

namespace {

template <class T>
int compare_signed(const void *a, const void *b, void *) {
  T x;
  T y;
  memcpy(&x, a, sizeof x);
  memcpy(&y, b, sizeof y);
  return x < y ? -1 : (x > y ? 1 : 0);
}

struct sorter {
  size_t size;
  array_compare compare;
  void *user;

  int cmp(const uint8_t *a, const uint8_t *b) const {
    return compare != nullptr ? compare(a, b, user) : memcmp(a, b, size);
  }

  void swap(uint8_t *a, uint8_t *b) const {
    if (a == b) return;
    uint8_t tmp[64];
    for (size_t done = 0; done < size; done += sizeof tmp) {
      const size_t n = size - done < sizeof tmp ? size - done : sizeof tmp;
      memcpy(tmp, a + done, n);
      memcpy(a + done, b + done, n);
      memcpy(b + done, tmp, n);
    }
  }

  // Quicksort around the median of the first, middle and last elements.
  // The smaller side is sorted by recursion and the larger by iteration, so
  // the stack stays logarithmic whatever the input.
  void sort(uint8_t *base, size_t count) const {
    while (count > 2) {
      uint8_t *first = base;
      uint8_t *mid = base + (count / 2) * size;
      uint8_t *last = base + (count - 1) * size;
      if (cmp(mid, first) < 0) swap(mid, first);
      if (cmp(last, mid) < 0) {
        swap(last, mid);
        if (cmp(mid, first) < 0) swap(mid, first);
      }
      // The pivot waits at the second-to-last place; first and last already
      // stand on their sides.
      uint8_t *pivot = last - size;
      swap(mid, pivot);
      if (count == 3) return;
      uint8_t *lo = first;
      uint8_t *hi = pivot;
      for (;;) {
        do lo += size; while (cmp(lo, pivot) < 0);
        do hi -= size; while (cmp(pivot, hi) < 0);
        if (lo >= hi) break;
        swap(lo, hi);
      }
      swap(lo, pivot);
      const size_t before = static_cast<size_t>(lo - base) / size;
      const size_t after = count - before - 1;
      if (before < after) {
        sort(base, before);
        base = lo + size;
        count = after;
      } else {
        sort(lo + size, after);
        count = before;
      }
    }
    if (count == 2 && cmp(base + size, base) < 0) swap(base, base + size);
  }
};

}  // namespace

void array_sort(void *base, size_t count, size_t size, array_compare compare, void *user) {
  if (base == nullptr || count < 2 || size == 0) return;
  if (compare == nullptr) {
    switch (size) {
      case 1: compare = compare_signed<int8_t>; break;
      case 2: compare = compare_signed<int16_t>; break;
      case 4: compare = compare_signed<int32_t>; break;
      case 8: compare = compare_signed<int64_t>; break;
      default: break;  // byte by byte
    }
  }
  sorter{size, compare, user}.sort(static_cast<uint8_t *>(base), count);
}
