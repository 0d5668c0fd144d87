#include "export/mcard_walk.h"

#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard_progress.h"

PRINTF_EX_MODULE(g_px, "unknown");

int mcard__records_walk(mcard_vfile *vfile, uint8_t *data, uint32_t len, int32_t *first, const void *mnode) {
  uint32_t off = 0;
  while (off < len) {
    const uint32_t left = len - off;
    if (left < MCARD_SAMPLE_HEAD) break;  // the head continues in the next piece
    const int total = mcard_read_sample(data + off, static_cast<int32_t>(left), &vfile->sample);
    if (total < 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) meet broken segment %s:%d\r\n", mnode);
      mcard_file_destroy(vfile);
      return -1;
    }
    if (static_cast<uint32_t>(total) > left) break;  // the payload continues in the next piece
    if (*first != 0) {
      *first = 0;
      if (vfile->new_file != 0) mcard_file_create(vfile);
      if ((vfile->seg.trigger & 0x08) != 0 && mcard_data_save_snapshot(vfile) != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard__data_save(mnode:%p) failed when mcard_data_save_snapshot() %s:%d\r\n", mnode);
        mcard__progress_snapshot_failed();
      }
    }
    vfile->sample_bytes += static_cast<uint64_t>(total);
    if (mcard_data_save_mp4(vfile) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) failed when mcard_data_save_mp4() %s:%d\r\n",
               mnode);
      mcard_file_destroy(vfile);
      return -2;
    }
    off += static_cast<uint32_t>(total);
  }
  return static_cast<int>(off);
}

int mcard__segment_walk(mcard_vfile *vfile, mcard_piece_read read, void *ctx, uint8_t *buf, uint32_t cap,
                        const void *mnode) {
  int32_t first = 1;
  uint32_t carry = 0;  // bytes of an unfinished record at the start of buf
  for (bool first_piece = true;; first_piece = false) {
    uint32_t got = 0;
    if (read(ctx, buf + carry, cap - carry, &got) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) failed when smss_segment_read() %s:%d\r\n",
               mnode);
      mcard_file_destroy(vfile);
      return 0;
    }
    if (got == 0) {
      if (first_piece) {
        mcard_file_destroy(vfile);
        return 0;
      }
      if (carry != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) meet broken segment %s:%d\r\n", mnode);
        mcard_file_destroy(vfile);
        return 0;
      }
      return 1;
    }
    const uint32_t len = carry + got;
    const int used = mcard__records_walk(vfile, buf, len, &first, mnode);
    if (used < 0) return 0;
    carry = len - static_cast<uint32_t>(used);
    // A record is below 524288 + 1020 bytes, so the rest of one always fits
    // beside what is carried.
    if (carry != 0) memmove(buf, buf + used, carry);
  }
}

namespace {

struct segment_reader {
  smss_dev *dev;
  smss_hdl *reader;
};

int read_segment_piece(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got) {
  auto *r = static_cast<segment_reader *>(ctx);
  return smss_segment_read(r->dev, r->reader, cap, buf, got);
}

}  // namespace

int mcard__segment_save(mcard_vfile *vfile, smss_dev *dev, smss_hdl *reader, uint8_t *buf, uint32_t cap,
                        const void *mnode) {
  segment_reader r{dev, reader};
  return mcard__segment_walk(vfile, read_segment_piece, &r, buf, cap, mnode);
}
