// Segments of an open reader: descriptors from the index (through the
// reader's window) or, where an entry is broken, from a walk over the
// segment metas; seeking and streaming a segment's data.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"

// Finds the segments of the cluster a reader has open and streams their data. A descriptor comes
// from memory for index entries still held there, otherwise from the index on the card, and from
// the segment metas where an entry is broken. Listing and seeking both go through smss__seg_get(),
// and both step over segments that can't be resolved. A seek stores the descriptor, offset and
// remaining byte count in the reader, and smss__seg_data_get() advances them with each read.
PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_cluster");

// These counters are shared by all readers and devices, so the thinning of the log applies to the
// process as a whole.
std::atomic<int32_t> smss__seg_list_err_count{0};
std::atomic<int32_t> smss__seg_walk_err_count{0};

namespace {

const char *const k_unit = "smss_cluster";

// Counts one failure; true when this one is to be logged: the first 200,
// then every thousandth.
bool failure_logged(std::atomic<int32_t> &counter, int32_t *c) {
  *c = counter.fetch_add(1, std::memory_order_relaxed);
  // *c is the count before this failure: 0 to 199 are logged, then 2000, 3000 and so on. Relaxed
  // order is enough, as the number guards no other data.
  return *c < 200 || (*c > 1000 && *c % 1000 == 0);
}

// Whether a segment's data (one sector after its region start) end inside
// the cluster; a descriptor pointing elsewhere would read another cluster.
bool region_fits(const smss_dev *dev, uint64_t pos, uint32_t data_len) {
  // pos is 64 bits wide, so a huge data_len from the card can't wrap the sum. With 512-byte
  // sectors, a 1 MiB cluster and pos 1024, data_len may be at most 1048576 - 1536 = 1047040.
  return pos + dev->stor_info.sector_size + data_len <= dev->stor_info.cluster_size;
}

// Segment numbers that can exist: those whose index entry lies above the
// data area.
uint32_t seg_limit(const smss_dev *dev, const smss__work_cluster *pwc) {
  const uint32_t cap = smss__seg_index_capacity(dev);
  return pwc->dsc.seg_cnt < cap ? pwc->dsc.seg_cnt : cap;
}

// The meta does not store its own position, so the caller passes pos, counted from the start of
// the cluster.
void fill_from_meta(const smss__seg_meta &m, uint32_t pos, uint32_t sid, smss_seg_info *out) {
  out->flags = m.flags;
  out->data_type = m.data_type;
  out->trigger = m.trigger;
  out->data_len = m.data_len;
  out->pos = pos;
  out->start_time = m.start_time;
  out->end_time = m.start_time + m.duration;
  memcpy(out->refer, m.refer, sizeof(out->refer));
  out->sid = sid;
}

}  // namespace

// Returns the number of bytes read or an error code, so the caller has to compare the result with
// smss__seg_index_len.
int32_t smss__seg_index_cache_read(smss__reader *reader, smss_dev *dev, uint32_t sid, uint8_t *pidx) {
#define ICR_FMT "[%s] err: smss__seg_index_cache_read(pstor_dev[%p], " SMSS__READER_FMT("preader") ", sid[%d], pidx[%p]) "
#define ICR_ARGS static_cast<const void *>(dev), SMSS__READER_ARGS(reader), static_cast<int>(sid), static_cast<const void *>(pidx)
  const uint64_t pos = smss__seg_index_pos(dev, reader->pwc->dsc.phy_id, sid);
  const uint64_t entries = dev->ctrl.seg_index_cache_num;
  // With a window of 0 entries configured, each lookup reads the card directly.
  if (entries == 0) return static_cast<int32_t>(smss__dev_read(dev, pos, smss__seg_index_len, pidx));
  if (reader->pcache == nullptr) {
    const uint64_t len = entries * smss__seg_index_len;
    // Listings walk the index downward from the first entry asked for, so
    // the window ends with that entry and holds the ones below it.
    const uint64_t end = pos + smss__seg_index_len;
    // With 64 entries of 44 bytes, say, len is 2816; an entry at 10000 ends at 10044, so the
    // window starts at 7228. Where the window would reach below the start of the device, it starts
    // at 0.
    const uint64_t start = end > len ? end - len : 0;
    // A length beyond 32 bits would be cut by the cast, so no window is created and the fallback
    // below takes over.
    if (len <= UINT32_MAX) reader->pcache = smss__cache_create(dev, 0, static_cast<uint32_t>(len), start);
    if (reader->pcache == nullptr) {
      PX_STAMP(g_px, PX_ERR, k_unit, ICR_FMT "create cluster[%lu] seg-index cache fail, sid[%lu], len[%lu], pos[%llu] %s:%d\r\n",
               ICR_ARGS, static_cast<unsigned long>(reader->pwc->dsc.phy_id), static_cast<unsigned long>(sid),
               static_cast<unsigned long>(len), static_cast<unsigned long long>(pos));
      // Without a window only speed is lost: the entry is read directly, and the next call tries
      // to create the window again.
      return static_cast<int32_t>(smss__dev_read(dev, pos, smss__seg_index_len, pidx));
    }
  }
  int32_t ret = smss__cache_seek(dev, reader->pcache, pos, 0);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, ICR_FMT "seg-index cache seek fail, cluster[%lu] sid[%lu],pos[%llu], ret[%d] %s:%d\r\n",
             ICR_ARGS, static_cast<unsigned long>(reader->pwc->dsc.phy_id), static_cast<unsigned long>(sid),
             static_cast<unsigned long long>(pos), static_cast<int>(ret));
    return ret;
  }
#undef ICR_FMT
#undef ICR_ARGS
  return static_cast<int32_t>(smss__cache_read(dev, reader->pcache, smss__seg_index_len, pidx));
}

// pseg_info_prev has to describe segment sid - 1, or be null if that is unknown. It is used only
// when the index entry is broken, and then the walk needs it for every segment but 0.
int32_t smss__seg_in_stor_get(smss_dev *dev, smss__reader *reader, uint32_t sid, const smss_seg_info *pseg_info_prev,
                              smss_seg_info *pseg_info) {
#define ISG_FMT "[%s] err: smss__seg_in_stor_get(pstor_dev[%p], preader[%p], sid[%d], pseg_info_prev[%p], pseg_info[%p]) "
#define ISG_ARGS                                                                                             \
  static_cast<const void *>(dev), static_cast<const void *>(reader), static_cast<int>(sid),                  \
      static_cast<const void *>(pseg_info_prev), static_cast<const void *>(pseg_info)
  const uint32_t cid = reader->pwc->dsc.phy_id;
  const uint32_t ss = dev->stor_info.sector_size;
  const uint64_t cpos = smss__cluster_pos(dev, cid);
  uint8_t buf[smss__seg_meta_len];
  int32_t r = smss__seg_index_cache_read(reader, dev, sid, buf);
  // Catches error codes and short reads alike. A failed read ends the lookup; only an entry that
  // was read but is unusable leads to the walk.
  if (r != smss__seg_index_len) {
    PX_STAMP(g_px, PX_ERR, k_unit, ISG_FMT "read seg-index for cluster[%lu] seg[%lu] fail, read[%lu], want to read[%lu] %s:%d\r\n",
             ISG_ARGS, static_cast<unsigned long>(cid), static_cast<unsigned long>(sid), static_cast<unsigned long>(r),
             static_cast<unsigned long>(smss__seg_index_len));
    return smss_err_read_fail;
  }
  smss__seg_index idx;
  // An entry of earlier contents, or one pointing where no recorder puts
  // segment sid, would list another segment's bytes (or the head) again.
  const uint8_t no = reader->pwc->segment_NO;
  // A matching CRC proves only that the entry was once written whole; the other two tests tie it
  // to the cluster's present contents and to this sid.
  if (smss__seg_index_parse(buf, &idx) && idx.segment_NO == no && smss__seg_index_fits(dev, idx, sid)) {
    pseg_info->data_len = idx.data_len;
    pseg_info->flags = idx.flags;
    pseg_info->data_type = idx.data_type;
    pseg_info->trigger = idx.trigger;
    pseg_info->pos = idx.pos;
    pseg_info->start_time = idx.start_time;
    pseg_info->end_time = idx.start_time + idx.duration;
    memcpy(pseg_info->refer, idx.refer, sizeof(pseg_info->refer));
    pseg_info->sid = sid;
    return smss_err_ok;
  }
  uint64_t p;
  if (pseg_info_prev == nullptr) {
    // Segment 0 can be found without a predecessor because its region starts at a fixed place, two
    // sectors into the cluster: 1024 with 512-byte sectors.
    if (sid != 0) return smss_err_seg_index_broken;
    p = 2 * static_cast<uint64_t>(ss);
  } else {
    p = sid != 0 ? pseg_info_prev->pos : 2 * static_cast<uint64_t>(ss);
  }
  smss__seg_meta meta;
  // Segment 0 needs one pass, as p is already its own meta. A later one needs two: the first reads
  // the predecessor's meta for its length, the second the segment's own.
  for (int step = 0; step < 2; ++step) {
    uint32_t got = smss__dev_read(dev, cpos + p, smss__seg_meta_len, buf);
    if (got != smss__seg_meta_len) {
      PX_STAMP(g_px, PX_ERR, k_unit, ISG_FMT "read seg-meta failure, cluster[%lu],pos[%lu], read-len[%lu], want-len[%lu] %s:%d\r\n",
               ISG_ARGS, static_cast<unsigned long>(cid), static_cast<unsigned long>(p),
               static_cast<unsigned long>(got), static_cast<unsigned long>(smss__seg_meta_len));
      return smss_err_read_fail;
    }
    const bool valid = smss__seg_meta_parse(buf, &meta);
    if (step == 0 && !valid) {
      int32_t c = 0;
      if (failure_logged(smss__seg_walk_err_count, &c)) {
        PX_STAMP(g_px, PX_ERR, k_unit, ISG_FMT "err_count[%d] seg-meta at cid[%lu], pos[%lu] invalid, sid[%lu], prev-seg[%p] %s:%d\r\n",
                 ISG_ARGS, static_cast<int>(c), static_cast<unsigned long>(cid), static_cast<unsigned long>(p),
                 static_cast<unsigned long>(sid), static_cast<const void *>(pseg_info_prev));
      }
      // For segment 0 the bad meta is its own, so there is no segment; for a later one it is the
      // predecessor's, and the way to the segment is lost.
      return sid != 0 ? smss_err_seg_meta_broken : smss_err_no_seg_seeked;
    }
    // The first meta read for a later segment is its predecessor's: the
    // segment itself follows that region.
    if (step == 0 && sid != 0) {
      // A predecessor at 1024 with length 4096 puts this segment's meta at 5120.
      p += meta.h.length;
      continue;
    }
    // A meta left from earlier contents can still have a good CRC, so its segment_NO and its
    // extent are tested as well.
    if (!valid || meta.segment_NO != no || !region_fits(dev, p, meta.data_len)) {
      PX_STAMP(g_px, PX_ERR, k_unit, ISG_FMT "seg-meta at cid[%lu], pos[%lu] is invalid %s:%d\r\n", ISG_ARGS,
               static_cast<unsigned long>(cid), static_cast<unsigned long>(p));
      return smss_err_no_seg_seeked;
    }
    break;
  }
#undef ISG_FMT
#undef ISG_ARGS
  // The cast loses nothing, since region_fits() has shown that p lies inside the cluster.
  fill_from_meta(meta, static_cast<uint32_t>(p), sid, pseg_info);
  return smss_err_ok;
}

// Splits the ids at w.start_id: those below are on the card, those from there on in w.head. With
// seg_cnt 10, start_id 7 and cnt 3, sid 6 is read from the card, sid 8 is w.head[1] and sid 10 is
// invalid.
int32_t smss__seg_get(uint32_t sid, smss__reader *reader, smss_seg_info *out, smss_dev *dev,
                      const smss_seg_info *prev) {
  const smss__work_cluster *pwc = reader->pwc;
  const smss__seg_index_cache_w &w = pwc->seg_index_cache_w;
  const uint64_t on_card = w.cnt > 0 ? w.start_id : pwc->dsc.seg_cnt;
  if (sid < on_card) return smss__seg_in_stor_get(dev, reader, sid, prev, out);
  if (w.cnt == 0) return sid < pwc->dsc.seg_cnt ? smss_err_seg_no_cache : smss_err_invalid_seg_id;
  // sid is at least w.start_id here, so the subtraction can't go below zero. An id that exists but
  // isn't held in memory gets a different error from one past the last segment.
  if (sid - w.start_id >= w.cnt) return sid < pwc->dsc.seg_cnt ? smss_err_seg_not_in_cached : smss_err_invalid_seg_id;
  *out = w.head[sid - w.start_id];
  return smss_err_ok;
}

int32_t smss__seg_list(smss_dev *dev, smss__reader *reader, uint32_t start_id, smss_seg_merge_fn merge, int32_t sz,
                       smss_seg_info *adesc, int32_t *pnum) {
#define SL_FMT "[%s] err: smss__seg_list(dev[%p], " SMSS__READER_FMT("preader") ", start_id[%d], merge[%p], sz[%ld], pseg_info[%p], pnum[%p]) "
#define SL_ARGS                                                                                               \
  static_cast<const void *>(dev), SMSS__READER_ARGS(reader), static_cast<int>(start_id), merge,               \
      static_cast<long>(sz), static_cast<const void *>(adesc), static_cast<const void *>(pnum)
  const uint32_t seg_cnt = reader->pwc->dsc.seg_cnt;
  const uint32_t limit = seg_limit(dev, reader->pwc);
  *pnum = 0;
  // Asking past the last segment, or for no entries, is a success with *pnum 0;
  // smss_err_found_no_segment is kept for a search that found nothing.
  if (start_id >= seg_cnt || sz <= 0) return smss_err_ok;
  int32_t ret = smss_err_ok;
  smss_seg_info prev;
  bool have_prev = false;
  for (uint32_t i = start_id; *pnum < sz && i < limit; ++i) {
    smss_seg_info *slot = &adesc[*pnum];
    ret = smss__seg_get(i, reader, slot, dev, have_prev ? &prev : nullptr);
    if (ret != smss_err_ok) {
      int32_t c = 0;
      if (failure_logged(smss__seg_list_err_count, &c)) {
        PX_STAMP(g_px, PX_ERR, k_unit, SL_FMT "err_count[%d] Can't find seg-info, cid[%lu], seg_cnt[%lu], sid[%lu], ret[%d] %s:%d\r\n",
                 SL_ARGS, static_cast<int>(c), static_cast<unsigned long>(reader->pwc->dsc.phy_id),
                 static_cast<unsigned long>(seg_cnt), static_cast<unsigned long>(i), static_cast<int>(ret));
      }
      // A broken segment is skipped, not fatal. The next one then has no known predecessor and is
      // found only if its index entry is good or still in memory.
      have_prev = false;
      continue;
    }
    // Copied before merge runs, because merge may fold the slot into the entry before it, while
    // the walk needs this segment's own position.
    prev = *slot;
    have_prev = true;
    // A merge result of 0 keeps the slot as an entry of its own; any other value means it was
    // folded into the previous one, and the slot is reused. If the second of three segments is
    // folded, the third overwrites adesc[1] and *pnum ends at 2. The callback gets the same
    // pointer as first input and as output.
    if (*pnum == 0 || merge == nullptr || merge(slot - 1, slot, slot - 1) == 0) ++*pnum;
  }
  if (*pnum != 0) return smss_err_ok;
  PX_STAMP(g_px, PX_ERR, k_unit, SL_FMT "list found nothing, seg_cnt[%lu] <= start_id[%lu], buff_sz[%lu], ret[%d] %s:%d\r\n",
           SL_ARGS, static_cast<unsigned long>(seg_cnt), static_cast<unsigned long>(start_id),
           static_cast<unsigned long>(sz), static_cast<int>(ret));
#undef SL_FMT
#undef SL_ARGS
  return smss_err_found_no_segment;
}

void smss__reader_set(const smss_dev *dev, smss__reader *reader, const smss_seg_info *desc, uint32_t sid) {
  reader->seg_info = *desc;
  reader->seg_id = sid;
  // Data starts one sector after the region: pos 1024 with 512-byte sectors gives offset 1536,
  // counted from the start of the cluster.
  reader->curr_offset = dev->stor_info.sector_size + desc->pos;
  reader->remain_data = desc->data_len;
}

// If sid can't be resolved, later segments are tried in turn, so the reader may end up past the
// one asked for; out->sid and reader->seg_id tell which was taken.
int32_t smss__seg_seek(uint32_t sid, smss_dev *dev, smss__reader *reader, uint32_t count, smss_seg_info *out) {
  const uint32_t seg_cnt = reader->pwc->dsc.seg_cnt;
  if (sid >= seg_cnt) return smss_err_no_seg_seeked;
  // Seeking to the current segment rewinds it to its first data byte without reading the card.
  if (sid == reader->seg_id) {
    *out = reader->seg_info;
    smss__reader_set(dev, reader, out, sid);
    return smss_err_ok;
  }
  smss_seg_info prev_copy = reader->seg_info;
  // The predecessor is known only when moving one segment forward. The test for 0 also keeps out a
  // seg_id + 1 that wraps round.
  const smss_seg_info *prev = (sid != 0 && sid == reader->seg_id + 1) ? &prev_copy : nullptr;
  uint64_t end = static_cast<uint64_t>(sid) + count;
  if (end < seg_cnt) end = seg_cnt;
  const uint32_t limit = seg_limit(dev, reader->pwc);
  if (end > limit) end = limit;
  uint64_t i = sid;
  for (; i < end; ++i) {
    if (smss__seg_get(static_cast<uint32_t>(i), reader, out, dev, prev) == smss_err_ok) break;
    // The descriptor belongs to the segment before sid, so it would be a wrong starting point for
    // the ones tried after it.
    prev = nullptr;
  }
  // The reader keeps its former segment and offset when nothing is found.
  if (i >= end) return smss_err_found_no_segment;
  smss__reader_set(dev, reader, out, static_cast<uint32_t>(i));
  return smss_err_ok;
}

// Returns at most the rest of the current segment and never moves on to the next; success with 0
// bytes for a non-empty buffer means the segment is finished. If the initial seek fails,
// *pdata_len is not written.
int32_t smss__seg_data_get(smss_dev *dev, smss__reader *reader, uint32_t buf_sz, void *pdata_buf,
                           uint32_t *pdata_len) {
#define DG_FMT "[%s] err: smss__seg_data_get(dev[%p], " SMSS__READER_FMT("reader") ") "
#define DG_ARGS static_cast<const void *>(dev), SMSS__READER_ARGS(reader)
  // A reader that hasn't been placed yet starts at the first segment that can be resolved.
  if (reader->seg_id == smss__no_seg) {
    smss_seg_info first;
    int32_t ret = smss__seg_seek(0, dev, reader, reader->pwc->dsc.seg_cnt, &first);
    if (ret != smss_err_ok) {
      PX_STAMP(g_px, PX_ERR, k_unit, DG_FMT "fail to seek, ret[%ld] %s:%d\r\n", DG_ARGS, static_cast<long>(ret));
      return ret;
    }
  }
  // With 100 bytes left and a 4096-byte buffer, n is 100; the next call gets n = 0 and skips the
  // device.
  const uint32_t n = buf_sz < reader->remain_data ? buf_sz : reader->remain_data;
  uint32_t r = 0;
  if (n != 0) {
    const uint64_t worn = dev->unreadable;
    r = smss__dev_read(dev, smss__cluster_pos(dev, reader->pwc->dsc.phy_id) + reader->curr_offset, n, pdata_buf);
    // Adds just the growth of dev->unreadable during this read, which keeps index and meta reads
    // out of the figure for data.
    dev->unreadable_data += dev->unreadable - worn;
    // The segment's bytes are what was asked: more would run past its end.
    if (r > n) r = n;
  }
  *pdata_len = r;
  // The position moves by the bytes actually delivered, even on a short read, so a retry continues
  // after them. The offset logged below is therefore the one where the read stopped.
  reader->remain_data -= r;
  reader->curr_offset += r;
  // Fewer bytes than the segment still holds is a device failure, not the
  // segment's end: a caller that stops at 0 bytes would keep a truncated
  // recording as if it were whole.
  if (r < n) {
    PX_STAMP(g_px, PX_ERR, k_unit, DG_FMT "read cluster[%lu] offset[%lu] fail, read[%lu], want to read[%lu] %s:%d\r\n",
             DG_ARGS, static_cast<unsigned long>(reader->pwc->dsc.phy_id),
             static_cast<unsigned long>(reader->curr_offset), static_cast<unsigned long>(r),
             static_cast<unsigned long>(n));
    return smss_err_read_fail;
  }
#undef DG_FMT
#undef DG_ARGS
  return smss_err_ok;
}
