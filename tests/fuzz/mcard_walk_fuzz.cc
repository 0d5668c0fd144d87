// Arbitrary segment bytes through the record walk into a real MP4 writer.
//
// Input: byte 0 is the segment's trigger (bit 3 asks for a snapshot),
// byte 1 sets the piece size the card hands out (so records straddle
// pieces), the rest is the segment's data.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "export/mcard_walk.h"

namespace {

struct pieces {
  const uint8_t *data;
  size_t left;
  uint32_t piece;
};

int next_piece(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got) {
  auto *p = static_cast<pieces *>(ctx);
  size_t n = p->left < p->piece ? p->left : p->piece;
  if (n > cap) n = cap;
  memcpy(buf, p->data, n);
  p->data += n;
  p->left -= n;
  *got = static_cast<uint32_t>(n);
  return 0;
}

const std::string &out_dir() {
  static const std::string dir = [] {
    std::string templ = std::filesystem::temp_directory_path().string() + "/fuzz_mcard_walk_XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) abort();
    return templ;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static std::vector<uint8_t> buf(3u << 20);
  static char serial_text[] = "1jfiegerukz3a";
  static len_str serial{13, serial_text};

  mcard_vfile vfile{};
  static mcard_result result{};
  static mcard_out out;
  if (out.root < 0 && mcard__out_open(&out, out_dir(), &result) != 0) abort();
  vfile.out = &out;
  vfile.fmt = "mp4";
  vfile.serial = &serial;
  vfile.new_file = 1;
  vfile.seg.trigger = data[0];
  vfile.seg.start_time = 1709622489000ull;
  vfile.seg.end_time = vfile.seg.start_time + 60000;
  pieces p{data + 2, size - 2, 64u * (1u + data[1])};
  if (mcard__segment_walk(&vfile, next_piece, &p, buf.data(), static_cast<uint32_t>(buf.size())) == 1) {
    vfile.duration += vfile.seg.end_time - vfile.seg.start_time;
    vfile.minutes = vfile.duration / 60000;
  }
  mcard_file_destroy(&vfile);
  std::error_code ec;
  std::filesystem::remove_all(out_dir() + "/" + serial_text, ec);
  return 0;
}
