/*
 * Turns a segment's bytes, arriving in pieces, into whole records handed in order to
 * mcard_rec_add. mcard__segment_walk drives it over a read callback: begin resets the walker, each
 * piece is fed in, and end is called once the reader gives nothing more. A record cut by a piece
 * boundary waits in pending, which the next pieces complete before records of their own are
 * parsed. Any status but done ends the walk at once, and nothing already added is taken back here.
 */
#include "export/mcard_walk.h"

#include <algorithm>
#include <cstring>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

void log_broken(const mcard_walker *w, const char *why) {
  PX_STAMP(g_px, PX_ERR, "mcard",
           "[%s] err: mcard__data_save(cid:%d, sid:%d) meet broken segment: %s after %u records (%I64u bytes) %s:%d\n",
           w->rec->cid, w->rec->sid, why, w->records, w->bytes);
}

// Adds one whole record (total bytes at data, parsed into s).
mcard_walk_status add_record(mcard_walker *w, const mcard_sample &s, uint32_t total) {
  if (w->at_start) {
    // Cleared before the callback, so first is called at most once per segment, ahead of
    // mcard_rec_add for that record.
    w->at_start = false;
    if (w->first != nullptr && w->first(w->first_ctx, s) != 0) return MCARD_WALK_WRITE_FAILED;
  }
  const int added = mcard_rec_add(w->rec, s);
  if (added == -1) {
    log_broken(w, "record the file cannot take (time stamp outside the segment, or no codec data)");
    return MCARD_WALK_BROKEN;
  }
  if (added != 0) return MCARD_WALK_WRITE_FAILED;
  ++w->records;
  w->bytes += total;
  return MCARD_WALK_DONE;
}

// Parses the record at data (len bytes there). Returns its total length,
// 0 when more bytes are needed to tell or to hold it, or -1 when broken.
int parse(uint8_t *data, uint32_t len, mcard_sample *s) {
  if (len < MCARD_SAMPLE_HEAD) return 0;
  const int total = mcard_read_sample(data, static_cast<int32_t>(len), s);
  if (total < 0) return -1;
  // A record longer than the bytes at hand is cut off, not broken, so the caller keeps it and
  // waits for more.
  return static_cast<uint32_t>(total) > len ? 0 : total;
}

// The bytes the pending record still needs before it can be parsed whole.
uint32_t pending_wants(mcard_walker *w) {
  // Asks in two steps, first for the rest of the header, then for the rest of the record: with 300
  // bytes held of a 1000-byte record, header included, it gives 700. A broken header gives 0, and
  // the parse that follows in mcard__walk_piece reports it.
  const uint32_t have = static_cast<uint32_t>(w->pending.size());
  if (have < MCARD_SAMPLE_HEAD) return MCARD_SAMPLE_HEAD - have;
  mcard_sample s{};
  const int total = mcard_read_sample(w->pending.data(), static_cast<int32_t>(have), &s);
  return total < 0 || static_cast<uint32_t>(total) <= have ? 0 : static_cast<uint32_t>(total) - have;
}

}  // namespace

void mcard__walk_begin(mcard_walker *w, mcard_recording *rec, mcard_first_record first, void *first_ctx) {
  w->rec = rec;
  w->first = first;
  w->first_ctx = first_ctx;
  w->at_start = true;
  w->any_data = false;
  w->records = 0;
  w->bytes = 0;
  w->pending.clear();
}

mcard_walk_status mcard__walk_piece(mcard_walker *w, uint8_t *data, uint32_t len) {
  if (len != 0) w->any_data = true;
  uint32_t off = 0;
  // First the record the previous piece cut off, put together.
  while (!w->pending.empty() && off < len) {
    // Takes no more than the pending record needs, so once that is whole, off stands at the start
    // of the next record.
    const uint32_t take = std::min(pending_wants(w), len - off);
    w->pending.insert(w->pending.end(), data + off, data + off + take);
    off += take;
    mcard_sample s{};
    const int total = parse(w->pending.data(), static_cast<uint32_t>(w->pending.size()), &s);
    if (total < 0) {
      log_broken(w, "bad record");
      return MCARD_WALK_BROKEN;
    }
    if (total == 0) continue;  // still short: the piece is used up
    const mcard_walk_status st = add_record(w, s, static_cast<uint32_t>(total));
    w->pending.clear();
    if (st != MCARD_WALK_DONE) return st;
  }
  while (off < len) {
    mcard_sample s{};
    const int total = parse(data + off, len - off, &s);
    if (total < 0) {
      log_broken(w, "bad record");
      return MCARD_WALK_BROKEN;
    }
    if (total == 0) {
      // The tail is copied because mcard__segment_walk reads the next piece into the same buffer.
      w->pending.assign(data + off, data + len);
      break;
    }
    const mcard_walk_status st = add_record(w, s, static_cast<uint32_t>(total));
    if (st != MCARD_WALK_DONE) return st;
    off += static_cast<uint32_t>(total);
  }
  return MCARD_WALK_DONE;
}

mcard_walk_status mcard__walk_end(mcard_walker *w) {
  // Without this test a segment that gave no bytes would pass as done with no records.
  if (!w->any_data) return MCARD_WALK_UNREADABLE;
  if (!w->pending.empty()) {
    log_broken(w, "record cut off at the end");
    return MCARD_WALK_BROKEN;
  }
  return MCARD_WALK_DONE;
}

mcard_walk_status mcard__segment_walk(mcard_recording *rec, mcard_piece_read read, void *ctx, uint8_t *buf,
                                      uint32_t cap, mcard_first_record first, void *first_ctx) {
  mcard_walker w;
  mcard__walk_begin(&w, rec, first, first_ctx);
  for (;;) {
    uint32_t got = 0;
    if (read(ctx, buf, cap, &got) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d, sid:%d) failed when smss_segment_read() %s:%d\n",
               rec->cid, rec->sid);
      return MCARD_WALK_UNREADABLE;
    }
    if (got == 0) return mcard__walk_end(&w);
    const mcard_walk_status st = mcard__walk_piece(&w, buf, got);
    if (st != MCARD_WALK_DONE) return st;
  }
}
