// The EXIF writer keeps the picture as the encoder made it and refuses
// what it cannot parse.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "media/jpeg_exif.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr size_t kNone = static_cast<size_t>(-1);

bytes segment(uint8_t marker, const bytes &body) {
  bytes s(4 + body.size());
  s[0] = 0xff;
  s[1] = marker;
  s[2] = static_cast<uint8_t>((body.size() + 2) >> 8);
  s[3] = static_cast<uint8_t>(body.size() + 2);
  std::copy(body.begin(), body.end(), s.begin() + 4);
  return s;
}

// SOI, a comment, a quantisation table, a frame header of 320x200, then
// the scan (its header and entropy data) and EOI.
bytes small_jpeg() {
  bytes j = {0xff, 0xd8};
  for (const bytes &s : {segment(0xfe, {'L', 'a', 'v', 'c'}), segment(0xdb, bytes(65, 7)),
                         segment(0xc0, {8, 0, 200, 1, 64, 1, 1, 0x11, 0})}) {
    j.insert(j.end(), s.begin(), s.end());
  }
  const bytes scan = segment(0xda, {1, 1, 0, 0, 63, 0});
  j.insert(j.end(), scan.begin(), scan.end());
  for (uint8_t b : {0x12, 0xff, 0x00, 0x34, 0xff, 0xd9}) j.push_back(b);
  return j;
}

size_t find(const bytes &hay, const bytes &needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return kNone;
}

TEST(JpegExif, AddsJfifAndExifAndKeepsThePicture) {
  const bytes in = small_jpeg();
  jpeg_exif_info info;
  info.taken_ms = 1709622489250ull;  // 2024-03-05 07:08:09.250 UTC
  info.utc_offset_s = -(3 * 3600 + 1800);
  info.make = "Camera";
  info.model = "1jfiegerukz3a";
  info.serial = "1jfiegerukz3a";
  bytes out;
  ASSERT_EQ(jpeg_add_exif(in.data(), in.size(), info, &out), 0);
  // JFIF first, then EXIF, then the input without its comment.
  ASSERT_GT(out.size(), 24u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 11), (bytes{0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0}));
  EXPECT_EQ(bytes(out.begin() + 20, out.begin() + 22), (bytes{0xff, 0xe1}));
  const bytes rest(in.begin() + 2 + 8, in.end());
  ASSERT_GE(out.size(), rest.size());
  EXPECT_EQ(bytes(out.end() - static_cast<long>(rest.size()), out.end()), rest);
  EXPECT_EQ(find(out, {'L', 'a', 'v', 'c'}), kNone);
  for (const char *text : {"2024:03:05 03:38:09", "-03:30", "250", "1jfiegerukz3a"}) {
    EXPECT_NE(find(out, bytes(text, text + strlen(text) + 1)), kNone) << text;
  }
}

TEST(JpegExif, RefusesWhatIsNotAJpegItCanParse) {
  const bytes good = small_jpeg();
  bytes no_soi = good;
  no_soi[1] = 0xd9;
  bytes cut(good.begin(), good.begin() + 30);  // inside the quantisation table
  bytes bad_length = good;
  bad_length[2 + 8 + 2] = 0;  // the table's length below its own header
  bad_length[2 + 8 + 3] = 1;
  for (const bytes &b : {no_soi, cut, bad_length, bytes{0xff, 0xd8}}) {
    bytes out = {1};
    EXPECT_EQ(jpeg_add_exif(b.data(), b.size(), jpeg_exif_info{}, &out), -1);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
