/*
 * Pins down the copy and clear rules of the length-counted string: what a missing source, a zero
 * length, a null target and an overlapping source each give.
 */
#include "core/len_str.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(LenStr, DupCopiesFillsAndEmpties) {
  len_str s{};
  ASSERT_EQ(len_str_dup(&s, 3, "abc"), 0);
  EXPECT_EQ(s.len, 3u);
  EXPECT_STREQ(s.data, "abc");

  // No source: n zero bytes, still terminated.
  ASSERT_EQ(len_str_dup(&s, 5, nullptr), 0);
  ASSERT_EQ(s.len, 5u);
  // Six bytes are compared for a length of five, which includes the terminator.
  EXPECT_EQ(memcmp(s.data, "\0\0\0\0\0\0", 6), 0);

  // Length 0 empties the string whatever the source.
  ASSERT_EQ(len_str_dup(&s, 0, "xyz"), 0);
  EXPECT_EQ(s.len, 0u);
  EXPECT_EQ(s.data, nullptr);

  EXPECT_EQ(len_str_clear(&s), 0);
  EXPECT_EQ(len_str_dup(nullptr, 1, "a"), -1);
  EXPECT_EQ(len_str_clear(nullptr), -1);
}

TEST(LenStr, DupFromItsOwnData) {
  len_str s{};
  ASSERT_EQ(len_str_dup(&s, 6, "serial"), 0);
  // The source lies inside the buffer being replaced, so its bytes must be taken before that
  // buffer goes.
  ASSERT_EQ(len_str_dup(&s, 3, s.data + 3), 0);
  EXPECT_STREQ(s.data, "ial");
  EXPECT_EQ(len_str_clear(&s), 0);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.len, 0u);
}

}  // namespace
