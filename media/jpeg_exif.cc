#include "media/jpeg_exif.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// TIFF field types.
constexpr uint16_t kAscii = 2;
constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kRational = 5;
constexpr uint16_t kUndefined = 7;

struct entry {
  uint16_t tag;
  uint16_t type;
  std::vector<uint8_t> value;  // big-endian; ASCII with its closing zero
};

uint32_t unit_size(uint16_t type) {
  return type == kShort ? 2 : type == kLong ? 4 : type == kRational ? 8 : 1;
}

void put16(std::vector<uint8_t> *b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t> *b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

entry ascii(uint16_t tag, const std::string &text) {
  entry e{tag, kAscii, std::vector<uint8_t>(text.begin(), text.end())};
  e.value.push_back(0);
  return e;
}

entry number(uint16_t tag, uint16_t type, uint32_t v) {
  entry e{tag, type, {}};
  if (type == kShort) put16(&e.value, v);
  else put32(&e.value, v);
  if (type == kRational) put32(&e.value, 1);
  return e;
}

// One IFD at offset at (from the TIFF header), values that do not fit in
// their entry right behind it; next is the offset of the following IFD (0:
// none). Entries come sorted by tag.
void put_ifd(std::vector<uint8_t> *tiff, const std::vector<entry> &entries, uint32_t next) {
  const uint32_t at = static_cast<uint32_t>(tiff->size());
  uint32_t data = at + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  std::vector<uint8_t> tail;
  put16(tiff, static_cast<uint32_t>(entries.size()));
  for (const entry &e : entries) {
    put16(tiff, e.tag);
    put16(tiff, e.type);
    put32(tiff, static_cast<uint32_t>(e.value.size()) / unit_size(e.type));
    if (e.value.size() <= 4) {
      std::vector<uint8_t> inline_value = e.value;
      inline_value.resize(4, 0);
      tiff->insert(tiff->end(), inline_value.begin(), inline_value.end());
    } else {
      put32(tiff, data);
      tail.insert(tail.end(), e.value.begin(), e.value.end());
      if (e.value.size() % 2 != 0) tail.push_back(0);  // values start on a word boundary
      data += static_cast<uint32_t>(e.value.size() + e.value.size() % 2);
    }
  }
  put32(tiff, next);
  tiff->insert(tiff->end(), tail.begin(), tail.end());
}

// The size of the IFD put_ifd writes, values included.
uint32_t ifd_size(const std::vector<entry> &entries) {
  uint32_t n = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  for (const entry &e : entries) {
    if (e.value.size() > 4) n += static_cast<uint32_t>(e.value.size() + e.value.size() % 2);
  }
  return n;
}

std::vector<uint8_t> exif_block(const jpeg_exif_info &info, uint32_t width, uint32_t height) {
  const time_t local = static_cast<time_t>(info.taken_ms / 1000) + info.utc_offset_s;
  struct tm t {};
  gmtime_r(&local, &t);
  char when[32];
  if (strftime(when, sizeof when, "%Y:%m:%d %H:%M:%S", &t) != 19) when[0] = '\0';  // a year of 4 digits only
  const int32_t offset_min = info.utc_offset_s / 60;
  const int32_t abs_min = offset_min < 0 ? -offset_min : offset_min;
  char offset[8];
  snprintf(offset, sizeof offset, "%c%02d:%02d", offset_min < 0 ? '-' : '+', abs_min / 60 % 100, abs_min % 60);
  char sub[4];
  snprintf(sub, sizeof sub, "%03u", static_cast<unsigned>(info.taken_ms % 1000));

  // With the fields a reader of EXIF 2.32 requires of a JPEG picture:
  // 72 pixels an inch, centred chroma, YCbCr components, sRGB.
  std::vector<entry> exif = {{0x9000, kUndefined, {'0', '2', '3', '2'}},
                             ascii(0x9003, when),
                             ascii(0x9011, offset),
                             {0x9101, kUndefined, {1, 2, 3, 0}},
                             ascii(0x9291, sub),
                             {0xa000, kUndefined, {'0', '1', '0', '0'}},
                             number(0xa001, kShort, 1),
                             number(0xa002, kLong, width),
                             number(0xa003, kLong, height)};
  if (!info.serial.empty()) exif.push_back(ascii(0xa431, info.serial));
  std::vector<entry> ifd0 = {ascii(0x010f, info.make),       ascii(0x0110, info.model),
                             number(0x011a, kRational, 72),  number(0x011b, kRational, 72),
                             number(0x0128, kShort, 2),      ascii(0x0132, when),
                             number(0x0213, kShort, 1),      number(0x8769, kLong, 0)};
  const uint32_t exif_at = 8 + ifd_size(ifd0);
  ifd0.back() = number(0x8769, kLong, exif_at);

  std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8};
  put_ifd(&tiff, ifd0, 0);
  put_ifd(&tiff, exif, 0);
  static const uint8_t kHead[6] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<uint8_t> block(sizeof kHead + tiff.size());
  memcpy(block.data(), kHead, sizeof kHead);
  memcpy(block.data() + sizeof kHead, tiff.data(), tiff.size());
  return block;
}

void put_segment(std::vector<uint8_t> *out, uint8_t marker, const std::vector<uint8_t> &body) {
  out->push_back(0xff);
  out->push_back(marker);
  put16(out, static_cast<uint32_t>(body.size() + 2));
  out->insert(out->end(), body.begin(), body.end());
}

}  // namespace

int32_t jpeg_add_exif(const uint8_t *jpeg, size_t len, const jpeg_exif_info &info, std::vector<uint8_t> *out) {
  out->clear();
  if (jpeg == nullptr || len < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return -1;
  // The header segments up to the start of scan: kept unless they are
  // comments or APP0/APP1; the frame header gives the picture's size.
  std::vector<uint8_t> kept;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t at = 2;
  for (;;) {
    if (at + 4 > len || jpeg[at] != 0xff) return -1;
    const uint8_t marker = jpeg[at + 1];
    const size_t size = 2 + ((size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    if (size < 4 || at + size > len) return -1;
    if (marker == 0xda) break;
    if (marker >= 0xc0 && marker <= 0xc2 && size >= 11) {
      height = (uint32_t{jpeg[at + 5]} << 8) | jpeg[at + 6];
      width = (uint32_t{jpeg[at + 7]} << 8) | jpeg[at + 8];
    }
    if (marker != 0xfe && marker != 0xe0 && marker != 0xe1) kept.insert(kept.end(), jpeg + at, jpeg + at + size);
    at += size;
  }
  const std::vector<uint8_t> exif = exif_block(info, width, height);
  if (exif.size() + 2 > 0xffff) return -1;
  out->assign(jpeg, jpeg + 2);
  // JFIF 1.01, no units, 1:1 pixels, no thumbnail.
  put_segment(out, 0xe0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  put_segment(out, 0xe1, exif);
  out->insert(out->end(), kept.begin(), kept.end());
  // The scan and what follows it, whole.
  out->insert(out->end(), jpeg + at, jpeg + len);
  return 0;
}
