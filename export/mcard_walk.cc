#include "export/mcard_walk.h"

#include <cstring>

#include "core/printf_ex.h"
#include "export/mcard_progress.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Time stamps may stray this far outside their segment's start and end.
constexpr uint64_t kStampSlackMs = 5000;

bool stamp_fits(const mcard_vfile *vfile, uint64_t ts) {
  if (ts + kStampSlackMs < vfile->seg.start_time || ts > vfile->seg.end_time + kStampSlackMs) return false;
  return vfile->new_file != 0 || vfile->mp4 == nullptr || ts >= vfile->time_base;
}

// Closes the file after a failure inside a segment; what the segment gave
// the file so far counts in its length.
void close_broken(mcard_vfile *vfile) {
  if (vfile->seg_written && vfile->last_ts > vfile->seg_first_ts) {
    vfile->duration += vfile->last_ts - vfile->seg_first_ts;
    vfile->minutes = vfile->duration / 60000;
  }
  mcard_file_destroy(vfile);
}

void log_broken(const mcard_vfile *vfile, const char *why, uint32_t records, uint32_t bytes) {
  PX_STAMP(g_px, PX_ERR, "mcard",
           "[%s] err: mcard__data_save(cid:%d, sid:%d) meet broken segment: %s after %u records (%u bytes) %s:%d\n",
           vfile->cid, vfile->sid, why, records, bytes);
}

}  // namespace

int mcard__records_walk(mcard_vfile *vfile, uint8_t *data, uint32_t len, int32_t *first, uint32_t *records) {
  uint32_t off = 0;
  while (off < len) {
    const uint32_t left = len - off;
    if (left < MCARD_SAMPLE_HEAD) break;  // the head continues in the next piece
    const int total = mcard_read_sample(data + off, static_cast<int32_t>(left), &vfile->sample);
    if (total >= 0 && static_cast<uint32_t>(total) > left) break;  // the payload continues in the next piece
    if (total < 0 || !stamp_fits(vfile, vfile->sample.time_stamp)) {
      log_broken(vfile, total < 0 ? "bad record" : "time stamp outside the segment", *records, off);
      ++vfile->out->result->records_broken;
      close_broken(vfile);
      return -1;
    }
    if (*first != 0) {
      *first = 0;
      vfile->seg_first_ts = vfile->sample.time_stamp;
      vfile->seg_written = false;
      if (vfile->new_file != 0) mcard_file_create(vfile);
      const int snap = (vfile->seg.trigger & 0x08) != 0 ? mcard_data_save_snapshot(vfile) : 0;
      if (snap != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard__data_save(cid:%d, sid:%d) failed when mcard_data_save_snapshot() %s:%d\n",
                 vfile->cid, vfile->sid);
        if (snap == -1) ++vfile->out->result->snapshots_failed;
        mcard__progress_snapshot_failed();
        if (mcard__out_full(vfile->out)) {
          close_broken(vfile);
          return -2;
        }
      }
    }
    vfile->sample_bytes += static_cast<uint64_t>(total);
    const int saved = mcard_data_save_mp4(vfile);
    if (saved != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d, sid:%d) failed when mcard_data_save_mp4() %s:%d\n",
               vfile->cid, vfile->sid);
      if (saved == -1) ++vfile->out->result->records_broken;
      close_broken(vfile);
      return -2;
    }
    ++*records;
    off += static_cast<uint32_t>(total);
  }
  return static_cast<int>(off);
}

int mcard__segment_walk(mcard_vfile *vfile, mcard_piece_read read, void *ctx, uint8_t *buf, uint32_t cap) {
  int32_t first = 1;
  uint32_t records = 0;
  vfile->seg_written = false;
  uint32_t carry = 0;  // bytes of an unfinished record at the start of buf
  for (bool first_piece = true;; first_piece = false) {
    uint32_t got = 0;
    if (read(ctx, buf + carry, cap - carry, &got) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d, sid:%d) failed when smss_segment_read() %s:%d\n",
               vfile->cid, vfile->sid);
      ++vfile->out->result->segments_unreadable;
      close_broken(vfile);
      return 0;
    }
    if (got == 0) {
      if (first_piece) {
        ++vfile->out->result->segments_unreadable;
        mcard_file_destroy(vfile);
        return 0;
      }
      if (carry != 0) {
        log_broken(vfile, "record cut off at the end", records, carry);
        ++vfile->out->result->records_broken;
        close_broken(vfile);
        return 0;
      }
      return 1;
    }
    const uint32_t len = carry + got;
    const int used = mcard__records_walk(vfile, buf, len, &first, &records);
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

int mcard__segment_save(mcard_vfile *vfile, smss_dev *dev, smss_hdl *reader, uint8_t *buf, uint32_t cap) {
  segment_reader r{dev, reader};
  return mcard__segment_walk(vfile, read_segment_piece, &r, buf, cap);
}
