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

#include "export/engine/mcard_walk.h"
#include "tests/support/segment_pieces.h"

namespace {

// Marked segments make a snapshot of their first key frame, as in an export.
struct snapshot_ctx {
  mcard_out *out;
  const smss_seg_info *seg;
};

int snapshot(void *ctx, const mcard_sample &s) {
  const auto *c = static_cast<const snapshot_ctx *>(ctx);
  if ((c->seg->trigger & 0x08) == 0) return 0;
  if (!mcard_sample_is_idr_with_sets(s)) return 1;
  mcard_data_save_snapshot(c->out, "1jfiegerukz3a", c->seg->start_time, s);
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

  static mcard_result result{};
  static mcard_out out;
  if (out.root < 0 && mcard__out_open(&out, out_dir(), &result) != 0) abort();
  mcard_recording rec;
  mcard_rec_init(&rec, &out, std::string(serial_text, 13), 0);
  smss_seg_info seg{};
  seg.trigger = data[0];
  seg.start_time = 1709622489000ull;
  seg.end_time = seg.start_time + 60000;
  mcard_rec_begin(&rec, seg, 0, 0, 0, 0);
  test_support::segment_pieces p{data + 2, size - 2, 64u * (1u + data[1])};
  snapshot_ctx snap{&out, &seg};
  const mcard_walk_status status =
      mcard__segment_walk(&rec, test_support::next_segment_piece, &p, buf.data(), static_cast<uint32_t>(buf.size()),
                          snapshot, &snap);
  mcard_rec_end(&rec, status == MCARD_WALK_DONE);
  mcard_rec_finish(&rec);
  std::error_code ec;
  std::filesystem::remove_all(out_dir() + "/" + serial_text, ec);
  return 0;
}
