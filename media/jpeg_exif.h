// Time and camera in a JPEG picture: a JFIF header and an EXIF block in
// front of the picture, so that photo tools sort and label it as taken.
#ifndef MEDIA_JPEG_EXIF_H
#define MEDIA_JPEG_EXIF_H

#include <cstdint>
#include <string>
#include <vector>

struct jpeg_exif_info {
  uint64_t taken_ms = 0;       // when the picture was taken, ms since 1970 UTC
  int32_t utc_offset_s = 0;    // local time's offset from UTC then, seconds east
  std::string make;            // Make
  std::string model;           // Model
  std::string serial;          // BodySerialNumber; empty leaves it out
};

// The JPEG jpeg (len bytes) with an APP0 JFIF 1.01 segment and an APP1 EXIF
// segment right after its start marker: IFD0 with Make, Model and DateTime,
// its EXIF IFD with ExifVersion, DateTimeOriginal, SubSecTimeOriginal,
// OffsetTimeOriginal and BodySerialNumber, and the fields EXIF requires of
// a JPEG picture (resolution, YCbCr layout, colour space, the picture's
// size from its frame header). Comments and APP0/APP1 segments
// of the input are left out; everything else is kept byte for byte.
// Returns 0, or -1 when jpeg is not a JPEG whose header segments parse
// (*out is then empty).
int32_t jpeg_add_exif(const uint8_t *jpeg, size_t len, const jpeg_exif_info &info, std::vector<uint8_t> *out);

#endif  // MEDIA_JPEG_EXIF_H
