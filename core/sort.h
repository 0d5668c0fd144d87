// In-place sort of an array of fixed-size elements. No shared state.
#ifndef CORE_SORT_H
#define CORE_SORT_H

#include <cstddef>

// Negative when a goes before b, 0 when equal, positive otherwise.
using array_compare = int (*)(const void *a, const void *b, void *user);

// Sorts count elements of size bytes at base in ascending order of
// compare(a, b, user); the order of equal elements is not defined. Without
// a compare function, elements of 1, 2, 4 or 8 bytes compare as signed
// integers of that width, others byte by byte as unsigned bytes.
void array_sort(void *base, size_t count, size_t size, array_compare compare, void *user);

#endif  // CORE_SORT_H
