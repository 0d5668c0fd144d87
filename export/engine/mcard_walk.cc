#include "export/engine/mcard_walk.h"

#include <algorithm>
#include <cstring>

#include "core/printf_ex.h"
#include "export/select/mcard_select.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Header lengths a resync accepts: the fixed head, up to 16 words.
constexpr uint32_t kHeadMax = 64;

// Counts and logs the byte range [from, to) of the segment that was left out.
void note_skipped(mcard_walker *w, uint64_t from, uint64_t to, const char *why) {
  if (to <= from) return;
  ++w->ranges_skipped;
  w->bytes_skipped += to - from;
  PX_STAMP(g_px, PX_ERR, "mcard",
           "[%s] err: mcard__data_save() camera %s, card cluster %u, segment %u of %s: %s; skipped bytes %I64u..%I64u "
           "(%I64u) after %u records %s:%d\n",
           w->rec->serial.c_str(), w->rec->cluster, w->rec->seg.sid, mcard_local_time(w->rec->seg.start_time).c_str(), why,
           from, to, to - from, w->records);
}

uint64_t read_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Whether the bytes at p (avail of them up to the segment's end) begin a
// record a resync may go on from: a known kind, a header and size that fit
// in the segment, a time stamp inside it and not before the last record of
// its kind, and for video a first NAL unit whose length and header parse.
bool plausible(const mcard_walker *w, const uint8_t *p, uint64_t avail) {
  if (avail < MCARD_SAMPLE_HEAD) return false;
  const bool video = memcmp(p, "462h", 4) == 0;
  if (!video && memcmp(p, w->audio_tag, 4) != 0) return false;
  const uint64_t size = read_be(p + 4, 4);
  const uint64_t head = static_cast<uint64_t>(p[16]) * 4;
  if (size == 0 || size >= MCARD_SAMPLE_MAX || head < MCARD_SAMPLE_HEAD || head > kHeadMax || head + size > avail) {
    return false;
  }
  const uint64_t ts = read_be(p + 8, 6);
  if (!mcard_rec_stamp_fits(w->rec, ts)) return false;
  if (video ? (w->have_video && ts < w->last_video) : (w->have_audio && ts < w->last_audio)) return false;
  if (!video) return true;
  if (size < 5) return false;
  const uint8_t *nal = p + head;
  const uint64_t unit = read_be(nal, 4);
  const uint8_t type = nal[4] & 0x1f;
  return unit != 0 && unit <= size - 4 && (nal[4] & 0x80) == 0 && type >= 1 && type <= 23;
}

// Adds one whole record (total bytes at data, parsed into s). Returns
// MCARD_WALK_DONE, MCARD_WALK_BROKEN for a record the file cannot take, or
// MCARD_WALK_WRITE_FAILED.
mcard_walk_status add_record(mcard_walker *w, const mcard_sample &s, const uint8_t *tag, uint32_t total) {
  if (w->offering) {
    const int wants = w->first != nullptr ? w->first(w->first_ctx, s) : 0;
    if (wants < 0) return MCARD_WALK_WRITE_FAILED;
    w->offering = wants == 1;
  }
  const int added = mcard_rec_add(w->rec, s);
  if (added == -1) return MCARD_WALK_BROKEN;
  if (added != 0) return MCARD_WALK_WRITE_FAILED;
  ++w->records;
  w->bytes += total;
  w->offset += total;
  if (s.video) {
    w->have_video = true;
    w->last_video = s.time_stamp;
  } else {
    w->have_audio = true;
    w->last_audio = s.time_stamp;
    memcpy(w->audio_tag, tag, sizeof w->audio_tag);
  }
  return MCARD_WALK_DONE;
}

// Parses the record at data (len bytes there). Returns its total length,
// 0 when more bytes are needed to tell or to hold it, or -1 when broken.
int parse(uint8_t *data, uint32_t len, mcard_sample *s) {
  if (len < MCARD_SAMPLE_HEAD) return 0;
  const int total = mcard_read_sample(data, static_cast<int32_t>(len), s);
  if (total < 0) return -1;
  return static_cast<uint32_t>(total) > len ? 0 : total;
}

// The bytes the pending record still needs before it can be parsed whole.
uint32_t pending_wants(mcard_walker *w) {
  const uint32_t have = static_cast<uint32_t>(w->pending.size());
  if (have < MCARD_SAMPLE_HEAD) return MCARD_SAMPLE_HEAD - have;
  mcard_sample s{};
  const int total = mcard_read_sample(w->pending.data(), static_cast<int32_t>(have), &s);
  return total < 0 || static_cast<uint32_t>(total) <= have ? 0 : static_cast<uint32_t>(total) - have;
}

// From a broken record on, the rest of the segment is gathered in pending.
void begin_resync(mcard_walker *w, const uint8_t *rest, uint32_t len) {
  w->resyncing = true;
  w->pending.insert(w->pending.end(), rest, rest + len);
}

// Walks what was gathered from a broken record (at pending[0]) to the
// segment's end: each broken stretch is skipped up to the next plausible
// record header.
mcard_walk_status resync(mcard_walker *w) {
  uint8_t *buf = w->pending.data();
  const uint64_t len = w->pending.size();
  const uint64_t base = w->offset;  // segment offset of buf[0]
  uint64_t off = 0;
  bool skipping = true;
  uint64_t skip_from = 0;
  while (off < len) {
    if (skipping) {
      uint64_t c = off + 1;
      while (c < len && !plausible(w, buf + c, len - c)) ++c;
      note_skipped(w, base + skip_from, base + c, c < len ? "broken record" : "broken record up to the segment's end");
      w->tail_lost = c == len;
      w->offset = base + c;
      off = c;
      skipping = false;
      continue;
    }
    mcard_sample s{};
    const uint64_t avail = len - off;
    const int total = mcard_read_sample(buf + off, static_cast<int32_t>(std::min<uint64_t>(avail, INT32_MAX)), &s);
    mcard_walk_status st = MCARD_WALK_BROKEN;
    if (total >= 0 && static_cast<uint64_t>(total) <= avail) {
      st = add_record(w, s, buf + off, static_cast<uint32_t>(total));
    }
    if (st == MCARD_WALK_WRITE_FAILED) return st;
    if (st == MCARD_WALK_BROKEN) {
      skipping = true;
      skip_from = off;
      continue;
    }
    off += static_cast<uint64_t>(total);
  }
  w->pending.clear();
  w->resyncing = false;
  return MCARD_WALK_DONE;
}

}  // namespace

void mcard__walk_begin(mcard_walker *w, mcard_recording *rec, mcard_first_record first, void *first_ctx) {
  *w = mcard_walker{};
  w->rec = rec;
  w->first = first;
  w->first_ctx = first_ctx;
}

mcard_walk_status mcard__walk_piece(mcard_walker *w, uint8_t *data, uint32_t len) {
  if (len != 0) w->any_data = true;
  if (w->resyncing) {
    begin_resync(w, data, len);
    return MCARD_WALK_DONE;
  }
  uint32_t off = 0;
  // First the record the previous piece cut off, put together.
  while (!w->pending.empty() && off < len) {
    const uint32_t take = std::min(pending_wants(w), len - off);
    w->pending.insert(w->pending.end(), data + off, data + off + take);
    off += take;
    mcard_sample s{};
    const int total = parse(w->pending.data(), static_cast<uint32_t>(w->pending.size()), &s);
    if (total == 0) continue;  // still short: the piece is used up
    mcard_walk_status st = MCARD_WALK_BROKEN;
    if (total > 0) st = add_record(w, s, w->pending.data(), static_cast<uint32_t>(total));
    if (st == MCARD_WALK_BROKEN) {
      begin_resync(w, data + off, len - off);
      return MCARD_WALK_DONE;
    }
    w->pending.clear();
    if (st != MCARD_WALK_DONE) return st;
  }
  while (off < len) {
    mcard_sample s{};
    const int total = parse(data + off, len - off, &s);
    if (total == 0) {
      w->pending.assign(data + off, data + len);
      break;
    }
    mcard_walk_status st = MCARD_WALK_BROKEN;
    if (total > 0) st = add_record(w, s, data + off, static_cast<uint32_t>(total));
    if (st == MCARD_WALK_BROKEN) {
      begin_resync(w, data + off, len - off);
      return MCARD_WALK_DONE;
    }
    if (st != MCARD_WALK_DONE) return st;
    off += static_cast<uint32_t>(total);
  }
  return MCARD_WALK_DONE;
}

mcard_walk_status mcard__walk_end(mcard_walker *w) {
  if (!w->any_data) return MCARD_WALK_UNREADABLE;
  if (w->resyncing) return resync(w);
  if (!w->pending.empty()) {
    note_skipped(w, w->offset, w->offset + w->pending.size(), "record cut off at the segment's end");
    w->tail_lost = true;
    w->offset += w->pending.size();
    w->pending.clear();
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
