// The recorder's data path: claim a free cluster, append segments, sync and
// seal. Records are built and written by the cluster layer's own writers,
// so what a recorder leaves on the card is what the reader repairs from.

#include "core/printf_ex.h"
#include "storage/smss_internal.h"
#include "storage/smss_writer.h"

// Lets a recorder take a cluster and fill it with segments. smss_cluster_claim and
// smss_cluster_alloc both end in claim(), which works on a temporary work cluster and frees it
// again, so no handle is left open. The appending, syncing and sealing calls need a writer handle
// and go through writer_get(), which vets device and handle before the cluster is touched.
// smss_segment_append lays segments upwards from the front of the cluster while their index
// entries grow down from its end; writer_flush() then puts the held-back entries and summaries on
// the card.
PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_writer");

namespace {

// Checks in a fixed order: null first, then the magic, then the state, so that no field is read
// before the pointer and magic behind it have passed. fn is the public function's name and goes
// into the log text, which lets several callers share these messages.
int32_t dev_check(smss_dev *dev, const char *fn) {
  if (dev == nullptr) {
    // The arguments given here fill the middle of the format. The leading [%s] and the closing
    // %s:%d have none at the call and are left to PX_STAMP, so a new message must keep both and
    // count its own arguments between them.
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: %s(dev[%p]) invalid pointer. %s:%d\r\n", fn,
             static_cast<void *>(dev));
    return smss_err_invalid_pointer;
  }
  if (!smss__magic_is(dev->magic, "smss")) {
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: %s(dev[%p]) invalid magic[0x%x]. %s:%d\r\n", fn,
             static_cast<void *>(dev), smss__magic_word(dev->magic));
    return smss_err_invalid_obj;
  }
  if (dev->stor_info.state != 0) {
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: %s(dev[%p]) invalid dev  state[%d], magic[0x%x]. %s:%d\r\n",
             fn, static_cast<void *>(dev), static_cast<int>(dev->stor_info.state), smss__magic_word(dev->magic));
    return smss_err_unknow_dev_state;
  }
  return smss_err_ok;
}

// The writer behind phdl, or null with *ret set.
smss__writer *writer_get(smss_dev *dev, smss_hdl *phdl, const char *fn, int32_t *ret) {
  *ret = dev_check(dev, fn);
  if (*ret != 0) return nullptr;
  if (phdl == nullptr) {
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: %s(dev[%p], phdl[%p]) invalid pointer. %s:%d\r\n", fn,
             static_cast<void *>(dev), static_cast<void *>(phdl));
    *ret = smss_err_invalid_pointer;
    return nullptr;
  }
  // The magic tells the kinds of handle apart: "writ" passes, "read" is a real handle of the wrong
  // kind and yields smss_err_not_allow_write, and other values yield
  // smss_err_invalid_cluster_handle. The cast below relies on this check having passed.
  if (!smss__magic_is(phdl->magic, "writ")) {
    *ret = smss__magic_is(phdl->magic, "read") ? smss_err_not_allow_write : smss_err_invalid_cluster_handle;
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: %s(dev[%p], phdl[%p]) invalid writer magic[0x%x]. %s:%d\r\n",
             fn, static_cast<void *>(dev), static_cast<void *>(phdl), smss__magic_word(phdl->magic));
    return nullptr;
  }
  return reinterpret_cast<smss__writer *>(phdl);
}

// Reads the record of len bytes at pos; *pseq is its sequence byte when it
// parses as valid, else -1.
template <class Rec>
int32_t seq_of(smss_dev *dev, uint64_t pos, uint32_t len, bool (*parse)(const uint8_t *, Rec *), uint8_t Rec::*seq,
               int32_t *pseq) {
  // Serves segment metas and index entries alike, so len must not exceed smss__seg_meta_len. A
  // short read counts as a failure, while bytes that do not parse are no error: they give -1,
  // which equals no sequence byte and so rules nothing out for the caller.
  uint8_t buf[smss__seg_meta_len];
  if (smss__dev_read(dev, pos, len, buf) != len) return smss_err_read_fail;
  Rec rec{};
  *pseq = parse(buf, &rec) ? rec.*seq : -1;
  return smss_err_ok;
}

// A sequence byte for new contents of pwc's cluster. It differs from the
// old contents' and from what the first segment region and index entry 0
// still carry: a reader that finds the new contents without a segment must
// not take leftovers of earlier contents for the first segment.
int32_t fresh_seg_no(smss_dev *dev, smss__work_cluster *pwc, uint8_t *pno) {
  const uint32_t cid = pwc->dsc.phy_id;
  int32_t meta_no = -1;
  int32_t idx_no = -1;
  // The first segment region starts two sectors into the cluster. Its meta and index entry 0 are
  // read separately because they may stem from different earlier contents and carry different
  // bytes.
  int32_t ret = seq_of<smss__seg_meta>(dev, smss__cluster_pos(dev, cid) + 2ull * dev->stor_info.sector_size,
                                       smss__seg_meta_len, smss__seg_meta_parse, &smss__seg_meta::segment_NO, &meta_no);
  if (ret == 0) {
    ret = seq_of<smss__seg_index>(dev, smss__seg_index_pos(dev, cid, 0), smss__seg_index_len, smss__seg_index_parse,
                                  &smss__seg_index::segment_NO, &idx_no);
  }
  if (ret != 0) {
    // Without both leftovers known, no byte can be shown to be fresh, so a failed read ends the
    // claim before anything is written.
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_cluster_claim(dev[%p], cid[%lu]) read of the first seg-meta or seg-index fail[%d]. "
             "%s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid), static_cast<int>(ret));
    return ret;
  }
  // 254 and 255 are reserved, so the bytes run 0..253.
  int32_t no = pwc->segment_NO < smss__seg_no_broken ? (pwc->segment_NO + 1) % smss__seg_no_broken : 0;
  while (no == meta_no || no == idx_no) no = (no + 1) % smss__seg_no_broken;
  *pno = static_cast<uint8_t>(no);
  return smss_err_ok;
}

// Writes new, empty contents of owner over the loaded free cluster pwc: the
// stat first and the info entry last, so that a card taken out in between
// still shows the cluster free or empty.
int32_t contents_write(smss_dev *dev, smss__work_cluster *pwc, const smss_owner_info *owner) {
  const uint32_t cid = pwc->dsc.phy_id;
  uint8_t no = 0;
  // This must run before pwc is reset, because the choice starts from the old contents'
  // segment_NO. With 7 there, 8 in the old first meta and 9 in the old index entry 0, the
  // candidates 8 and 9 are skipped and 10 is taken. From 253 the count wraps to 0. At most two
  // values are skipped, so the search ends and cannot come round to the old byte.
  int32_t ret = fresh_seg_no(dev, pwc, &no);
  if (ret != 0) return ret;
  smss__cluster_stat_defaults(dev, pwc);
  pwc->segment_NO = no;
  pwc->dsc.owner_info = *owner;
  pwc->dsc.state = smss__state_busy;
  // step names the call in progress, so that one message at the end can report whichever write
  // failed. Each write runs after the previous one has returned 0, which keeps the order on the
  // card intact when one fails.
  const char *step = "smss__cluster_stat_save";
  ret = smss__cluster_stat_save(dev, pwc);
  if (ret == 0) {
    step = "smss__cluster_head_write";
    ret = smss__cluster_head_write(dev, cid);
  }
  if (ret == 0) {
    step = "smss__cluster_meta_write";
    ret = smss__cluster_meta_write(owner, dev, cid, no, smss__state_busy);
  }
  if (ret == 0) {
    step = "smss__cluster_index_save";
    ret = smss__cluster_index_save(dev, pwc);
  }
  // A device may have no cluster cache. Where there is one, the claim succeeds only once its flush
  // has, so the caller is not told of a cluster whose records are still held in memory.
  if (ret == 0 && dev->cluster_cache != nullptr) {
    step = "smss__cache_flush";
    ret = smss__cache_flush(dev, dev->cluster_cache);
  }
  if (ret != 0) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_cluster_claim(dev[%p], cid[%lu]) failed when %s, ret[%d], segment_NO[%lu]. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid), step, static_cast<int>(ret),
             static_cast<unsigned long>(no));
  }
  return ret;
}

// Claims cid when it is free; smss_err_cluster_busy when it is not.
int32_t claim(smss_dev *dev, uint32_t cid, const smss_owner_info *owner) {
  // A loaded cluster is refused from memory, without reading the card. Going on would give it a
  // second work cluster, and the contents written here would not match what the open handle holds.
  if (smss__cluster_ring_find(dev, cid) != nullptr) return smss_err_cluster_busy;
  auto *pwc = static_cast<smss__work_cluster *>(smss__malloc(dev, sizeof(smss__work_cluster)));
  if (pwc == nullptr) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_cluster_claim(dev[%p], cid[%lu]) malloc for cluster, len[%lu] fail. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid),
             static_cast<unsigned long>(sizeof(smss__work_cluster)));
    return smss_err_malloc_fail;
  }
  // The id must be set before smss__cluster_info_index(), which gets nothing else to tell it which
  // cluster to load.
  pwc->dsc.phy_id = cid;
  int32_t ret = smss__cluster_info_index(dev, pwc);
  if (ret != 0) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_cluster_claim(dev[%p], cid[%lu]) failed when smss__cluster_info_index(), ret[%d]. "
             "%s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid), static_cast<int>(ret));
  } else if (pwc->dsc.state != smss__state_free) {
    ret = smss_err_cluster_busy;
  } else {
    ret = contents_write(dev, pwc, owner);
    // The count drops after the last write has succeeded, so a failed claim leaves it as it was.
    // The test for zero keeps a count that is already 0 from being decremented.
    if (ret == 0 && dev->stor_info.free_cluster_num > 0) --dev->stor_info.free_cluster_num;
  }
  smss__work_cluster_free(dev, pwc);
  return ret;
}

}  // namespace

int32_t smss_cluster_claim(smss_dev *dev, uint32_t cid, const smss_owner_info *owner) {
  int32_t ret = dev_check(dev, "smss_cluster_claim");
  if (ret != 0) return ret;
  if (owner == nullptr) {
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: smss_cluster_claim(dev[%p], cid[%lu], owner[%p]) invalid pointer. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid), static_cast<const void *>(owner));
    return smss_err_invalid_pointer;
  }
  // Clusters 0 and 1 are the boot and the reserved cluster and hold no recordings. With a total of
  // 25, the ids 2 to 24 are accepted.
  if (cid < 2 || cid >= dev->stor_info.total_cluster_num) {
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: smss_cluster_claim(dev[%p], cid[%lu]) Invalid cluster id. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid));
    return smss_err_invalid_cluster_id;
  }
  ret = claim(dev, cid, owner);
  // claim() logs its other failures itself but returns busy silently, so the message is added
  // here. smss_cluster_alloc takes busy as a reason to try the next cluster and logs nothing for
  // it.
  if (ret == smss_err_cluster_busy) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_cluster_claim(dev[%p], cid[%lu]) cluster is open or not free. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<unsigned long>(cid));
  }
  return ret;
}

int32_t smss_cluster_alloc(smss_dev *dev, const smss_owner_info *owner, uint32_t *pcid) {
  int32_t ret = dev_check(dev, "smss_cluster_alloc");
  if (ret != 0) return ret;
  if (owner == nullptr || pcid == nullptr) {
    PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: smss_cluster_alloc(dev[%p], owner[%p], pcid[%p]) invalid pointer. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<const void *>(owner), static_cast<void *>(pcid));
    return smss_err_invalid_pointer;
  }
  // Takes the first cluster that can be claimed, loading each candidate that is not open already,
  // so the search takes longer as the front of the card fills. *pcid is written on success alone.
  for (uint32_t cid = 2; cid < dev->stor_info.total_cluster_num; ++cid) {
    ret = claim(dev, cid, owner);
    if (ret == 0) {
      *pcid = cid;
      return smss_err_ok;
    }
    // Busy moves the search on; another error ends it at once, even if a later cluster might be
    // free, so that a failing card is reported as such and not as a full store.
    if (ret != smss_err_cluster_busy) return ret;
  }
  PX_STAMP(g_px, PX_ERR, "smss_writer", "[%s] err: smss_cluster_alloc(dev[%p], owner[%p], pcid[%p]) no free cluster of [%lu]. %s:%d\r\n",
           static_cast<void *>(dev), static_cast<const void *>(owner), static_cast<void *>(pcid),
           static_cast<unsigned long>(dev->stor_info.total_cluster_num));
  return smss_err_stor_full;
}

int32_t smss_segment_append(smss_dev *dev, smss_hdl *phdl, const smss_seg_info *desc, const void *data,
                            uint32_t len) {
  int32_t ret = 0;
  smss__writer *w = writer_get(dev, phdl, "smss_segment_append", &ret);
  if (w == nullptr) return ret;
  smss__work_cluster *pwc = w->pwc;
  const unsigned long cid = pwc->dsc.phy_id;
  if (desc == nullptr || data == nullptr) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_segment_append(dev[%p], phdl[%p], desc[%p], data[%p], len[%lu]) invalid pointer. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<void *>(phdl), static_cast<const void *>(desc), data,
             static_cast<unsigned long>(len));
    return smss_err_invalid_pointer;
  }
  if (pwc->dsc.write_permit == 0) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_segment_append(dev[%p], phdl[%p]) cluster[%lu] closed for recording. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<void *>(phdl), cid);
    return smss_err_not_allow_write;
  }
  // Equal start and end times are accepted. The end must not lie before the start because the
  // duration is stored as their unsigned difference, which would wrap to a huge value.
  if (len == 0 || desc->end_time < desc->start_time) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_segment_append(dev[%p], phdl[%p]) invalid segment, len[%lu], start_time[%I64u], "
             "end_time[%I64u]. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<void *>(phdl), static_cast<unsigned long>(len), desc->start_time,
             desc->end_time);
    return smss_err_invalid_seg_info;
  }
  const uint32_t sector = dev->stor_info.sector_size;
  const uint64_t pos = w->curr_seg_w.pos;
  // The region must end below the index slot that its entry will take.
  const uint64_t end = pos + sector + smss__roundup512(len);
  // The index grows down from the end of the cluster, so with seg_cnt 3 the new entry is the
  // fourth and its slot starts four entry lengths before the end. A segment takes one sector for
  // its meta plus its data rounded up to 512: at pos 4096 with 512-byte sectors, 1000 bytes end at
  // 4096 + 512 + 1024 = 5632. Ending exactly at the slot still fits.
  const uint64_t index_floor = static_cast<uint64_t>(dev->stor_info.cluster_size) -
                               static_cast<uint64_t>(smss__seg_index_len) * (pwc->dsc.seg_cnt + 1ull);
  if (end > index_floor) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_segment_append(dev[%p], phdl[%p]) cluster[%lu] full, pos[%I64u], len[%lu], "
             "seg_cnt[%lu]. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<void *>(phdl), cid, pos, static_cast<unsigned long>(len),
             static_cast<unsigned long>(pwc->dsc.seg_cnt));
    return smss_err_cluster_full;
  }
  // Data before meta: a meta on the card always has its data behind it.
  ret = smss__dev_write(dev, smss__cluster_pos(dev, pwc->dsc.phy_id) + pos + sector, len, data);
  if (ret != 0) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_segment_append(dev[%p], phdl[%p]) write cluster[%lu] seg-data to pos[%I64u] "
             "fail[%d]. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<void *>(phdl), cid, pos + sector, static_cast<int>(ret));
    return ret;
  }
  // The writer's current segment is filled in after the data write has succeeded. When that write
  // fails, pos is unchanged and the next append starts at the same place.
  smss_seg_info &seg = w->curr_seg_w;
  // The whole descriptor is copied first and the fields the writer owns are set afterwards, so the
  // caller's resv, data_len, pos and sid have no effect. Swapping the two steps would let them
  // through.
  seg = *desc;
  seg.resv = 0;
  seg.data_len = len;
  seg.pos = static_cast<uint32_t>(pos);
  seg.sid = 0;
  ret = smss__seg_write_complete(dev, w);
  if (ret != 0) {
    // Closing the writer must not complete a segment reported as failed.
    seg.data_len = 0;
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: smss_segment_append(dev[%p], phdl[%p]) failed when smss__seg_write_complete(), "
             "cluster[%lu], ret[%d]. %s:%d\r\n",
             static_cast<void *>(dev), static_cast<void *>(phdl), cid, static_cast<int>(ret));
  }
  return ret;
}

namespace {

// Writes the cluster's held-back index entries and summaries; seal first
// closes the cluster for recording.
int32_t writer_flush(smss_dev *dev, smss_hdl *phdl, const char *fn, bool seal) {
  int32_t ret = 0;
  smss__writer *w = writer_get(dev, phdl, fn, &ret);
  if (w == nullptr) return ret;
  smss__work_cluster *pwc = w->pwc;
  // waiting_flush marks the changed permit as still to be written. The permit stays 0 when the
  // flush fails, so appends are refused from here on and the caller can seal again, which skips
  // this step and goes straight to the flush.
  if (seal && pwc->dsc.write_permit != 0) {
    pwc->dsc.write_permit = 0;
    pwc->waiting_flush = 1;
  }
  ret = smss__cluster_flush(dev, pwc);
  if (ret != 0) {
    PX_STAMP(g_px, PX_ERR, "smss_writer",
             "[%s] err: %s(dev[%p], phdl[%p]) failed when smss__cluster_flush(), cluster[%lu], ret[%d]. %s:%d\r\n",
             fn, static_cast<void *>(dev), static_cast<void *>(phdl), static_cast<unsigned long>(pwc->dsc.phy_id),
             static_cast<int>(ret));
  }
  return ret;
}

}  // namespace

// Leaves write_permit alone, so recording can go on afterwards.
int32_t smss_cluster_sync(smss_dev *dev, smss_hdl *phdl) {
  return writer_flush(dev, phdl, "smss_cluster_sync", false);
}

// Sealing a cluster that is sealed already is no error; it just flushes once more.
int32_t smss_cluster_seal(smss_dev *dev, smss_hdl *phdl) {
  return writer_flush(dev, phdl, "smss_cluster_seal", true);
}
