#include "export/mcard_walk.h"

#include <cstring>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

void log_broken(const mcard_recording *rec, const char *why, uint32_t records, uint64_t bytes) {
  PX_STAMP(g_px, PX_ERR, "mcard",
           "[%s] err: mcard__data_save(cid:%d, sid:%d) meet broken segment: %s after %u records (%I64u bytes) %s:%d\n",
           rec->cid, rec->sid, why, records, bytes);
}

// The walk of one segment through its pieces.
struct walk {
  mcard_recording *rec;
  mcard_first_record first;
  void *first_ctx;
  bool at_start = true;
  uint32_t records = 0;
  uint64_t bytes = 0;
};

// Adds the complete records at the start of data (len bytes). Returns the
// bytes walked (a record cut off at the end is left for the next piece), or
// -1 with *status set when the walk must stop.
int records_walk(walk *w, uint8_t *data, uint32_t len, mcard_walk_status *status) {
  uint32_t off = 0;
  while (off < len) {
    const uint32_t left = len - off;
    if (left < MCARD_SAMPLE_HEAD) break;  // the head continues in the next piece
    mcard_sample s{};
    const int total = mcard_read_sample(data + off, static_cast<int32_t>(left), &s);
    if (total >= 0 && static_cast<uint32_t>(total) > left) break;  // the payload continues
    if (total < 0) {
      log_broken(w->rec, "bad record", w->records, w->bytes);
      *status = MCARD_WALK_BROKEN;
      return -1;
    }
    if (w->at_start) {
      w->at_start = false;
      if (w->first != nullptr && w->first(w->first_ctx, s) != 0) {
        *status = MCARD_WALK_WRITE_FAILED;
        return -1;
      }
    }
    const int added = mcard_rec_add(w->rec, s);
    if (added == -1) {
      log_broken(w->rec, "record the file cannot take (time stamp outside the segment, or no codec data)",
                 w->records, w->bytes);
      *status = MCARD_WALK_BROKEN;
      return -1;
    }
    if (added != 0) {
      *status = MCARD_WALK_WRITE_FAILED;
      return -1;
    }
    ++w->records;
    w->bytes += static_cast<uint64_t>(total);
    off += static_cast<uint32_t>(total);
  }
  return static_cast<int>(off);
}

struct segment_reader {
  smss_dev *dev;
  smss_hdl *reader;
};

int read_segment_piece(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got) {
  auto *r = static_cast<segment_reader *>(ctx);
  return smss_segment_read(r->dev, r->reader, cap, buf, got);
}

}  // namespace

mcard_walk_status mcard__segment_walk(mcard_recording *rec, mcard_piece_read read, void *ctx, uint8_t *buf,
                                      uint32_t cap, mcard_first_record first, void *first_ctx) {
  walk w{rec, first, first_ctx};
  uint32_t carry = 0;  // bytes of an unfinished record at the start of buf
  for (bool first_piece = true;; first_piece = false) {
    uint32_t got = 0;
    if (read(ctx, buf + carry, cap - carry, &got) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d, sid:%d) failed when smss_segment_read() %s:%d\n",
               rec->cid, rec->sid);
      return MCARD_WALK_UNREADABLE;
    }
    if (got == 0) {
      if (first_piece) return MCARD_WALK_UNREADABLE;
      if (carry != 0) {
        log_broken(rec, "record cut off at the end", w.records, w.bytes);
        return MCARD_WALK_BROKEN;
      }
      return MCARD_WALK_DONE;
    }
    const uint32_t len = carry + got;
    mcard_walk_status status = MCARD_WALK_DONE;
    const int used = records_walk(&w, buf, len, &status);
    if (used < 0) return status;
    carry = len - static_cast<uint32_t>(used);
    // A record is below 524288 + 1020 bytes, so the rest of one always fits
    // beside what is carried.
    if (carry != 0) memmove(buf, buf + used, carry);
  }
}

mcard_walk_status mcard__segment_save(mcard_recording *rec, smss_dev *dev, smss_hdl *reader, uint8_t *buf,
                                      uint32_t cap, mcard_first_record first, void *first_ctx) {
  segment_reader r{dev, reader};
  return mcard__segment_walk(rec, read_segment_piece, &r, buf, cap, first, first_ctx);
}
