/*
 * Tests an encoder and decoder for three alphabets, two of base 64 and one of base 32, chosen by
 * flags together with padding, letter case and line endings. Both functions return the number of
 * bytes written, or -1 on failure, and the helpers cut their buffers to that length. Fixed vectors
 * pin the text form, the size tests pin the exact buffer limits, and a round trip ties the two
 * directions together.
 */
#include "core/base64.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const unsigned char kOwnerId[7] = {0x49, 0x50, 0x43, 0x12, 0x34, 0x56, 0x78};

std::string encode(const std::string &in, uint32_t flags, long line_len = 0) {
  // The room covers padding and line breaks: 39 bytes in padded base 32 are 64 characters, plus 12
  // breaks at 5 per line, so 76 of 172 bytes. The 0xAA filling makes bytes that were counted but
  // never written show up.
  std::string buf(in.size() * 4 + 16, '\xAA');
  const long n = basex_encode(in.data(), static_cast<long>(in.size()), buf.data(), static_cast<long>(buf.size()),
                              line_len, flags);
  EXPECT_GE(n, 0);
  return n < 0 ? std::string("<fail>") : buf.substr(0, static_cast<size_t>(n));
}

std::string decode(const std::string &text, uint32_t flags) {
  // Decoding shrinks the text, since a character carries at most 6 bits, so the text length is
  // always enough.
  std::string buf(text.size() + 8, '\xAA');
  const long n = basex_decode(text.data(), static_cast<long>(text.size()), buf.data(), static_cast<long>(buf.size()),
                              flags);
  EXPECT_GE(n, 0);
  return n < 0 ? std::string("<fail>") : buf.substr(0, static_cast<size_t>(n));
}

TEST(Basex, EncodeVectors) {
  // Seven bytes are 56 bits. Eleven base 32 characters hold only 55, so 12 are needed, and padding
  // fills them up to 16, a multiple of 8.
  const std::string id(reinterpret_cast<const char *>(kOwnerId), sizeof kOwnerId);
  struct {
    std::string in;
    uint32_t flags;
    // Characters per line, with 0 for no breaks. Breaks stand between lines and not after the last
    // one, and padding counts as characters: "fooba" at 3 ends in a line of "E=".
    long line_len;
    std::string out;
  } const cases[] = {
      {id, BASEX_OWN32, 0, "jfiegerukz3a"},
      {id, BASEX_OWN32 | BASEX_UPPER, 0, "JFIEGERUKZ3A"},
      {id, BASEX_OWN32 | BASEX_PAD, 0, "jfiegerukz3a0000"},
      {"abc", BASEX_STD64, 0, "YWJj"},
      {"a", BASEX_STD64 | BASEX_PAD, 0, "YQ=="},
      {"a", BASEX_OWN64 | BASEX_PAD, 0, "YQ--"},
      {"ab", BASEX_STD64 | BASEX_PAD, 0, "YWI="},
      {"f", BASEX_STD64 | BASEX_PAD, 0, "Zg=="},
      {"foob", BASEX_STD64 | BASEX_PAD, 0, "Zm9vYg=="},
      {"fooba", BASEX_STD64 | BASEX_PAD, 0, "Zm9vYmE="},
      {"fooba", BASEX_STD64, 0, "Zm9vYmE"},
      {"\xfb\xff", BASEX_STD64, 0, "+/8"},
      {"\xfb\xff", BASEX_OWN64, 0, "_.8"},
      {"foobar", BASEX_STD64, 4, "Zm9v\nYmFy"},
      {"foobar", BASEX_STD64 | BASEX_CRLF, 4, "Zm9v\r\nYmFy"},
      {"fooba", BASEX_STD64 | BASEX_PAD, 3, "Zm9\nvYm\nE="},
      {"", BASEX_STD64 | BASEX_PAD, 0, ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encode(c.in, c.flags, c.line_len), c.out) << c.out;
  }
}

TEST(Basex, TerminatorOnlyWhenItFits) {
  // Room for 12 characters and a terminator. The terminator is left out when the size given is 12,
  // and it is never part of the returned count.
  char buf[13];
  memset(buf, 'x', sizeof buf);
  ASSERT_EQ(corvex32A_encode(kOwnerId, 7, buf, 12), 12);
  EXPECT_EQ(buf[12], 'x');
  ASSERT_EQ(corvex32A_encode(kOwnerId, 7, buf, 13), 12);
  EXPECT_EQ(buf[12], '\0');
  EXPECT_EQ(corvex32A_encode(kOwnerId, 7, buf, 11), -1);
}

TEST(Basex, LineBreaksAreCountedInTheSizeCheck) {
  // 12 bytes are 16 characters; with a break after every 2 they need 7
  // breaks, so 23 characters in all.
  const std::string in(12, '\x5a');
  std::vector<char> buf(31, 'x');
  EXPECT_EQ(basex_encode(in.data(), 12, buf.data(), 22, 2, BASEX_STD64), -1);
  ASSERT_EQ(basex_encode(in.data(), 12, buf.data(), 23, 2, BASEX_STD64), 23);
  EXPECT_EQ(buf[23], 'x');
  // With two bytes per break the need is 16 + 7 * 2 = 30, so 29 must fail.
  EXPECT_EQ(basex_encode(in.data(), 12, buf.data(), 29, 2, BASEX_STD64 | BASEX_CRLF), -1);
  EXPECT_EQ(basex_encode(in.data(), 12, buf.data(), 30, 2, BASEX_STD64 | BASEX_CRLF), 30);
}

TEST(Basex, DecodeSkipsNoiseAndStopsAtPad) {
  EXPECT_EQ(decode("Zm9v\r\nYm Fy", BASEX_STD64), "foobar");
  EXPECT_EQ(decode("Zm9v*Ym\tFy!", BASEX_STD64), "foobar");
  // The padding ends the decoding, so the valid group after it is ignored.
  EXPECT_EQ(decode("Zg==Zm9v", BASEX_STD64), "f");
  EXPECT_EQ(decode("Zg--Zm9v", BASEX_OWN64), "f");
  EXPECT_EQ(decode("_.8", BASEX_OWN64), "\xfb\xff");
  const std::string id(reinterpret_cast<const char *>(kOwnerId), sizeof kOwnerId);
  EXPECT_EQ(decode("jfiegerukz3a", BASEX_OWN32), id);
  EXPECT_EQ(decode("JFIegERUKZ3A", BASEX_OWN32), id);
  // In the base 32 alphabet the digit 0 is the padding character, so the zeros add no bytes.
  EXPECT_EQ(decode("jfiegerukz3a0000", BASEX_OWN32), id);
}

TEST(Basex, RoundTripEveryAlphabet) {
  std::mt19937 rng(7);
  // Lines of 5 characters break inside the groups, so the decoder has to carry its bits across a
  // line break. Lengths 0 to 39 cover every remainder for groups of 3 and of 5 bytes.
  for (uint32_t flags : {uint32_t{BASEX_STD64 | BASEX_PAD}, uint32_t{BASEX_OWN64}, uint32_t{BASEX_OWN32 | BASEX_UPPER}, uint32_t{BASEX_OWN32 | BASEX_PAD}}) {
    for (size_t n = 0; n < 40; ++n) {
      std::string in(n, '\0');
      for (char &c : in) c = static_cast<char>(rng());
      EXPECT_EQ(decode(encode(in, flags, 5), flags), in) << "flags " << flags << " n " << n;
    }
  }
}

TEST(Basex, Failures) {
  char buf[32];
  testing::internal::CaptureStdout();
  // The last argument, 3, selects no known alphabet, so the call fails although the data and
  // buffer are valid.
  EXPECT_EQ(basex_encode("abc", 3, buf, sizeof buf, 0, 3), -1);
  EXPECT_EQ(basex_decode("abc", 3, buf, sizeof buf, 3), -1);
  EXPECT_EQ(basex_encode(nullptr, 3, buf, sizeof buf, 0, 0), -1);
  EXPECT_EQ(basex_encode("abc", 3, nullptr, 32, 0, 0), -1);
  EXPECT_EQ(basex_decode("YWJj", 4, buf, 2, 0), -1);  // needs (6 * 4 + 7) / 8 = 3
  EXPECT_EQ(basex_decode("YWJj", 4, nullptr, 8, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("err: basex_encode(data["), std::string::npos);
  EXPECT_NE(out.find("flag[0x00000003]) failed with unknown type. base64:"), std::string::npos);
  EXPECT_NE(out.find("flag[0x00000003] failed with unknown type. base64:"), std::string::npos);
  EXPECT_NE(out.find("failed with invalid param. base64:"), std::string::npos);
}

}  // namespace
