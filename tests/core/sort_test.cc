/*
 * Exercises a qsort-like routine that takes an element size, an optional comparison and a user
 * pointer. Without a comparison the order follows from the element size, which is checked against
 * std::sort and by hand. With one, whole records are sorted from several input shapes, and large
 * inputs test the depth of the recursion.
 */
#include "core/sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

template <class T>
void expect_default_order(std::vector<T> v) {
  // Equal integers cannot be told apart, so the result must match exactly even if the sort is not
  // stable.
  std::vector<T> want = v;
  std::sort(want.begin(), want.end());
  array_sort(v.data(), v.size(), sizeof(T), nullptr, nullptr);
  EXPECT_EQ(v, want) << sizeof(T);
}

TEST(ArraySort, DefaultComparisonIsSignedByWidth) {
  // Compared as unsigned, -1 would come last instead of first.
  expect_default_order<int32_t>({1, 0, -1});
  expect_default_order<int8_t>({127, -128, 0, -1, 5});
  expect_default_order<int16_t>({-300, 300, 0, -1});
  // The extremes would overflow a comparison by subtraction, and 1LL << 40 has only zeros in its
  // low 32 bits.
  expect_default_order<int64_t>({INT64_MAX, INT64_MIN, -1, 0, 1LL << 40});

  // Other sizes compare as unsigned bytes.
  struct three {
    uint8_t b[3];
  };
  // The expected order is 01 00 05, 01 FF 00, 80 00 00; with signed bytes 0x80 would come first.
  std::vector<three> v = {{{0x80, 0, 0}}, {{0x01, 0xFF, 0}}, {{0x01, 0x00, 0x05}}};
  array_sort(v.data(), v.size(), sizeof(three), nullptr, nullptr);
  EXPECT_EQ(v[0].b[0], 0x01);
  EXPECT_EQ(v[0].b[1], 0x00);
  EXPECT_EQ(v[1].b[1], 0xFF);
  EXPECT_EQ(v[2].b[0], 0x80);
}

// Gives descending order and counts its calls through the user pointer. The keys are compared
// rather than subtracted, as a 32-bit unsigned difference may not fit an int.
int by_key_desc(const void *a, const void *b, void *user) {
  ++*static_cast<int *>(user);
  uint32_t x;
  uint32_t y;
  memcpy(&x, a, 4);
  memcpy(&y, b, 4);
  return x > y ? -1 : (x < y ? 1 : 0);
}

TEST(ArraySort, MatchesReferenceOnMixedInputs) {
  // The fixed seed makes every run sort the same data.
  std::mt19937 rng(11);
  struct rec {
    uint32_t key;
    uint8_t pad[96];  // wider than the swap buffer
  };
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 100u, 1000u}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<rec> v(n);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t k = shape == 0   ? static_cast<uint32_t>(rng())
                           : shape == 1 ? static_cast<uint32_t>(rng() % 4)  // many equal keys
                           : shape == 2 ? static_cast<uint32_t>(i)
                                        : static_cast<uint32_t>(n - i);
        v[i].key = k;
        // The filler is derived from the key, so a record only partly moved no longer matches its
        // own key.
        memset(v[i].pad, static_cast<int>(k & 0xFF), sizeof v[i].pad);
      }
      int calls = 0;
      array_sort(v.data(), n, sizeof(rec), by_key_desc, &calls);
      for (size_t i = 1; i < n; ++i) {
        ASSERT_GE(v[i - 1].key, v[i].key) << n << " shape " << shape;
      }
      for (const rec &r : v) {
        ASSERT_EQ(r.pad[95], static_cast<uint8_t>(r.key & 0xFF));
      }
      // Zero or one element needs no comparison, so calls may stay 0.
      if (n >= 2) {
        EXPECT_GT(calls, 0);
      }
    }
  }
}

TEST(ArraySort, LargeAdversarialInputs) {
  // Sorted, reversed and organ-pipe runs must not exhaust the stack.
  const size_t n = 200000;
  // The third shape climbs to n / 2 and then falls back to 1.
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i] = shape == 0 ? static_cast<int32_t>(i)
             : shape == 1 ? static_cast<int32_t>(n - i)
                          : static_cast<int32_t>(i < n / 2 ? i : n - i);
    }
    array_sort(v.data(), n, 4, nullptr, nullptr);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << shape;
  }
}

}  // namespace
