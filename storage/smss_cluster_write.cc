// Record writers, the write-back of a cluster's summaries at close, and the
// completion of a writer's segment.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"

// Turns in-memory cluster and segment state into fixed-length records and writes them at positions
// derived from the cluster id. Completing a segment writes its meta, then its index entry,
// directly or through the batch in pwc->seg_index_cache_w, and then moves the counters in pwc->dsc
// and sets waiting_flush. A later flush sends out the batch before the two summaries. seg_cnt ties
// the steps together: until it is raised it is the number of the segment being completed, so the
// entry has to be added first.
PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_cluster");

namespace {

const char *const k_unit = "smss_cluster";

// The index entry of seg as the card keeps it, for segment number sid.
void seg_index_from(const smss__work_cluster *pwc, const smss_seg_info *seg, smss__seg_index *idx) {
  memset(idx, 0, sizeof(*idx));
  idx->pos = seg->pos;
  idx->data_len = seg->data_len;
  idx->flags = seg->flags;
  idx->data_type = seg->data_type;
  idx->trigger = seg->trigger;
  // The rebuild accepts an entry only when this number matches the cluster's, which is how entries
  // left by earlier contents are told apart.
  idx->segment_NO = pwc->segment_NO;
  // The card keeps a duration, not an end time; readers add it to start_time again.
  idx->duration = static_cast<uint32_t>(seg->end_time - seg->start_time);
  idx->start_time = seg->start_time;
  memcpy(idx->refer, seg->refer, sizeof(idx->refer));
}

}  // namespace

// Segment regions grow from the front and index entries take space at the end, so the free gap
// starts at the size less both entries and gap. With 512-byte sectors and one segment of 1000
// bytes, free_sz is the size less 1024, 1536 and one entry, which gives 2560. Once free_sz is 0
// the result is where the entries begin.
uint32_t smss__cluster_free_pos(const smss_dev *dev, const smss__work_cluster *pwc) {
  return dev->stor_info.cluster_size - pwc->dsc.seg_cnt * smss__seg_index_len - pwc->dsc.free_sz;
}

int32_t smss__cluster_head_write(smss_dev *dev, uint32_t cid) {
  smss__rec_head head{{'s', 'u', 'l', 'c'}, dev->stor_info.cluster_size, 0};
  uint8_t buf[smss__head_len];
  smss__cluster_head_build(&head, buf);
  return smss__dev_write(dev, smss__cluster_pos(dev, cid), sizeof(buf), buf);
}

int32_t smss__cluster_meta_write(const smss_owner_info *owner, smss_dev *dev, uint32_t cid, uint8_t segment_NO,
                                 uint8_t state) {
  smss__cluster_meta meta{};
  memcpy(meta.h.tag, "emlc", 4);
  // The head and this meta share the first sector, so the length is what the head leaves of it.
  meta.h.length = dev->stor_info.sector_size - smss__head_len;
  meta.state = state;
  meta.segment_NO = segment_NO;
  meta.owner_info = *owner;
  uint8_t buf[smss__cluster_meta_len];
  smss__cluster_meta_build(&meta, buf);
  return smss__dev_write(dev, smss__cluster_pos(dev, cid) + smss__head_len, sizeof(buf), buf);
}

int32_t smss__cluster_stat_save(smss_dev *dev, smss__work_cluster *pwc) {
  smss__cluster_stat st{};
  memcpy(st.h.tag, "tats", 4);
  st.h.length = dev->stor_info.sector_size;
  smss__summary_give(pwc, &st);
  uint8_t buf[smss__cluster_stat_len];
  smss__cluster_stat_build(&st, buf);
  // The second sector holds the statistics; segment regions begin after it, at two sectors.
  return smss__dev_write(dev, smss__cluster_pos(dev, pwc->dsc.phy_id) + dev->stor_info.sector_size, sizeof(buf), buf);
}

int32_t smss__cluster_index_save(smss_dev *dev, smss__work_cluster *pwc) {
  // Clusters 0 and 1 are refused before a record is built.
  if (pwc->dsc.phy_id < 2) return smss_err_cluster_is_resved;
  smss__cluster_info info{};
  memcpy(info.h.tag, "fnic", 4);
  info.h.length = dev->stor_info.sector_size;
  info.owner_info = pwc->dsc.owner_info;
  info.state = pwc->dsc.state;
  smss__summary_give(pwc, &info);
  uint8_t buf[smss__cluster_info_len];
  smss__cluster_info_build(&info, buf);
  return smss__cluster_index_write(dev, 0, pwc->dsc.phy_id, buf);
}

int32_t smss__cluster_flush(smss_dev *dev, smss__work_cluster *pwc) {
#define FLUSH_FMT "[%s] err: smss__cluster_flush(dev[%p], " SMSS__PWC_FMT ") "
#define FLUSH_ARGS static_cast<const void *>(dev), SMSS__PWC_ARGS(pwc)
  // Entries go first: if one fails, neither summary is written and waiting_flush stays as it was,
  // so a later call can try again.
  int32_t ret = smss__cluster_seg_index_flush(dev, pwc);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, FLUSH_FMT "flush cluster[%lu] fail[%d] %s:%d\r\n", FLUSH_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<int>(ret));
    return ret;
  }
  // An unknown cluster's summary would be a guess written over what is left.
  if (!pwc->waiting_flush || pwc->dsc.state == smss__state_unknown) return smss_err_ok;
  // A failure here is only logged; the statistics are still written, and their result is the one
  // returned.
  if (smss__cluster_index_save(dev, pwc) != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, FLUSH_FMT "write cluster info fail, cid[%lu] %s:%d\r\n", FLUSH_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id));
  }
#undef FLUSH_FMT
#undef FLUSH_ARGS
  if (dev->cluster_cache != nullptr) smss__cache_flush(dev, dev->cluster_cache);
  ret = smss__cluster_stat_save(dev, pwc);
  if (ret == smss_err_ok) pwc->waiting_flush = 0;
  return ret;
}

// The slot comes from sid alone; seg->sid is not consulted.
int32_t smss__seg_index_write(smss_dev *dev, smss__work_cluster *pwc, const smss_seg_info *seg, uint32_t sid) {
  smss__seg_index idx;
  seg_index_from(pwc, seg, &idx);
  uint8_t buf[smss__seg_index_len];
  smss__seg_index_build(&idx, buf);
  return smss__dev_write(dev, smss__seg_index_pos(dev, pwc->dsc.phy_id, sid), sizeof(buf), buf);
}

// Writes the batch from its last entry to its first: start_id 5 with three entries fills slots 7,
// 6, 5. The batch is emptied only after every write succeeded, so a retry repeats them all into
// the same slots. An empty batch succeeds without writing.
int32_t smss__cluster_seg_index_flush(smss_dev *dev, smss__work_cluster *pwc) {
  smss__seg_index_cache_w &w = pwc->seg_index_cache_w;
  for (uint32_t j = w.cnt; j-- > 0;) {
    int32_t ret = smss__seg_index_write(dev, pwc, &w.head[j], w.start_id + j);
    if (ret != smss_err_ok) {
      PX_STAMP(g_px, PX_ERR, k_unit,
               "[%s] err: smss__cluster_seg_index_flush(dev[%p], pwc[%p]) save cluster[%lu] seg[%lu] index fail[%d] %s:%d\r\n",
               static_cast<const void *>(dev), static_cast<const void *>(pwc),
               static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(w.start_id + j),
               static_cast<int>(ret));
      return smss_err_write_fail;
    }
  }
  w.cnt = 0;
  return smss_err_ok;
}

// Queues the index entry of the segment being completed (number seg_cnt),
// or writes it at once. *queued tells whether the entry is held, so that
// the segment counts even when the batch write that followed failed.
static int32_t seg_index_add(smss_dev *dev, smss__work_cluster *pwc, const smss_seg_info *seg, bool *queued) {
  const uint32_t cap = dev->ctrl.seg_cache_num;
  smss__seg_index_cache_w &w = pwc->seg_index_cache_w;
  *queued = false;
  // The array is allocated on first use. The bound keeps the byte count within 32 bits; a larger
  // cap, like a failed allocation, leaves head null and the entry is written directly.
  if (cap != 0 && w.head == nullptr && cap <= UINT32_MAX / sizeof(smss_seg_info)) {
    w.head = static_cast<smss_seg_info *>(smss__malloc(dev, static_cast<uint32_t>(cap * sizeof(smss_seg_info))));
  }
  if (cap == 0 || w.head == nullptr) return smss__seg_index_write(dev, pwc, seg, pwc->dsc.seg_cnt);
  // A batch whose write failed earlier is still full: it goes out first.
  if (w.cnt >= cap) {
    int32_t ret = smss__cluster_seg_index_flush(dev, pwc);
    if (ret != smss_err_ok) return ret;
  }
  w.head[w.cnt] = *seg;
  ++w.cnt;
  // seg_cnt is not yet raised here, so it numbers the batch's first entry. With seg_cnt 7 and a
  // cap of 4, the entries get 7 to 10 and the fourth sends the batch out.
  if (w.cnt == 1) w.start_id = pwc->dsc.seg_cnt;
  w.head[w.cnt - 1].sid = w.start_id + w.cnt - 1;
  *queued = true;
  if (w.cnt == cap) return smss__cluster_seg_index_flush(dev, pwc);
  return smss_err_ok;
}

// The meta is written before the index entry, so the rebuild can recreate a missing entry from it.
// An error can be returned although the segment was counted, namely when its entry is queued but
// the batch write failed. A segment without data is left alone.
int32_t smss__seg_write_complete(smss_dev *dev, smss__writer *pwriter) {
  smss_seg_info *seg = &pwriter->curr_seg_w;
  smss__work_cluster *pwc = pwriter->pwc;
  if (seg->data_len == 0) return smss_err_ok;
#define DONE_FMT                                                                                                  \
  "[%s] err: smss__seg_write_complete(dev[%p], pwriter[%p{hdl:%p{magic:%4.4s, prev[%p], next[%p]}, pwc{%p" \
  SMSS__PWC_BODY_FMT "}, curr_seg_w[%p" SMSS__SEG_FMT "]}]) "
#define DONE_ARGS                                                                                                   \
  static_cast<const void *>(dev), static_cast<const void *>(pwriter), static_cast<const void *>(&pwriter->hdl),    \
      pwriter->hdl.magic, static_cast<const void *>(pwriter->hdl.prev), static_cast<const void *>(pwriter->hdl.next), \
      static_cast<const void *>(pwc), SMSS__PWC_BODY_ARGS(pwc), static_cast<const void *>(seg), SMSS__SEG_ARGS(seg)
  const uint32_t ss = dev->stor_info.sector_size;
  const uint64_t region = ss + smss__roundup512(seg->data_len);
  smss__seg_meta meta{};
  memcpy(meta.h.tag, "mges", 4);
  // The rebuild stops at a meta whose length differs from this sum, and steps by it to the next
  // region: 1000 bytes with 512-byte sectors give 512 + 1024 = 1536.
  meta.h.length = static_cast<uint32_t>(region);
  meta.flags = seg->flags;
  meta.data_type = seg->data_type;
  meta.trigger = seg->trigger;
  meta.sector_size = ss;
  meta.data_len = seg->data_len;
  meta.segment_NO = pwc->segment_NO;
  meta.start_time = seg->start_time;
  meta.duration = static_cast<uint32_t>(seg->end_time - seg->start_time);
  meta.owner_info = pwc->dsc.owner_info;
  memcpy(meta.refer, seg->refer, sizeof(meta.refer));
  uint8_t buf[smss__seg_meta_len];
  smss__seg_meta_build(&meta, buf);
  int32_t ret = smss__dev_write(dev, smss__cluster_pos(dev, pwc->dsc.phy_id) + seg->pos, sizeof(buf), buf);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, DONE_FMT "save cluster[%lu] seg-meta to pos[%lu] fail[%d] %s:%d\r\n", DONE_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(seg->pos), static_cast<int>(ret));
    return ret;
  }
  bool queued = false;
  ret = seg_index_add(dev, pwc, seg, &queued);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, DONE_FMT "save cluster[%lu] seg-index to fail[%d] %s:%d\r\n", DONE_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<int>(ret));
    // With no entry held the segment stays uncounted and curr_seg_w keeps its values and position.
    if (!queued) return ret;
  }
#undef DONE_FMT
#undef DONE_ARGS
  smss_cluster_desc &d = pwc->dsc;
  ++d.seg_cnt;
  d.flags |= seg->flags;  // the cluster's flags are the OR of its segments'
  d.data_size += seg->data_len;
  const uint64_t used = region + smss__seg_index_len;
  // Free space loses the whole region plus one entry, while data_size grows by the bare data
  // length; it stops at 0 instead of wrapping.
  d.free_sz = d.free_sz > used ? static_cast<uint32_t>(d.free_sz - used) : 0;
  if (d.seg_cnt == 1) {
    d.first_seg_time = seg->start_time;
    d.last_seg_time = seg->end_time;
  } else if (seg->end_time > d.last_seg_time) {
    d.last_seg_time = seg->end_time;
  }
  pwc->waiting_flush = 1;
  memset(seg, 0, sizeof(*seg));
  // Needs the updated seg_cnt and free_sz: the next segment then starts right behind this region.
  seg->pos = smss__cluster_free_pos(dev, pwc);
  return ret;
}
