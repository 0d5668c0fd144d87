// SPS units come from the card; any byte string must be read or refused
// without reading past it, and a size it accepts is a real picture size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/h264_sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so a read past the unit is caught.
  std::vector<uint8_t> unit(data, data + size);
  uint32_t width = 0, height = 0;
  if (mfmt_video_h264_decode_sps(unit.empty() ? nullptr : unit.data(),
                                 static_cast<uint32_t>(unit.size()), &width, &height) == 0) {
    if (width == 0 || height == 0) abort();
  }
  return 0;
}
