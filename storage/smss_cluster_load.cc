// Loading a cluster: the boot cluster, the cluster listing and survey,
// worker creation, and the load of one cluster's description with the
// repair of a broken meta.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_cluster");

namespace {

const char *const k_unit = "smss_cluster";

// Both macros expect variables named dev and pwc where they are used.
#define DEV_PWC_FMT "dev[%p], " SMSS__PWC_FMT
#define DEV_PWC_ARGS static_cast<const void *>(dev), SMSS__PWC_ARGS(pwc)

// Reads the stat; returns the bytes read (a record only when all came).
uint32_t stat_read(smss_dev *dev, smss__work_cluster *pwc, smss__cluster_stat *st, bool *valid) {
  // The stat lies one sector into the cluster, at offset 512 with 512-byte sectors.
  uint8_t buf[smss__cluster_stat_len];
  uint32_t r = smss__dev_read(dev, smss__cluster_pos(dev, pwc->dsc.phy_id) + dev->stor_info.sector_size,
                              sizeof(buf), buf);
  *valid = r == sizeof(buf) && smss__cluster_stat_parse(buf, st);
  // The count and the flag tell two failures apart: a short count means the device did not
  // deliver, while a full count with valid false means the record itself is damaged. Callers give
  // up on the first and try to repair the second. st is filled only after a full read.
  return r;
}

// Reads the meta of the first segment region into buf; returns the bytes read.
uint32_t first_region_read(smss_dev *dev, const smss__work_cluster *pwc, uint8_t *buf) {
  // Two sectors precede the first region, one with the head and meta and one with the stat, so it
  // starts at offset 1024 with 512-byte sectors. buf must hold smss__seg_meta_len bytes.
  return smss__dev_read(dev, smss__cluster_pos(dev, pwc->dsc.phy_id) + 2 * dev->stor_info.sector_size,
                        smss__seg_meta_len, buf);
}

}  // namespace

// Walks three records in turn: the head at the cluster's start, the meta right behind it, and the
// store meta behind that. Each must be sound before the next is looked for, since it vouches for
// the place or kind of what follows. *pstor_meta is handed only to the last parse, so a failure
// before that leaves it as it was.
int32_t smss__boot_cluster_head_read(smss_dev *dev, uint32_t boot_cid, smss__stor_meta *pstor_meta) {
#define BOOT_FMT "[%s] err: smss__boot_cluster_head_read(dev[%p], boot_cid[%ld], pstor_meta[%p]) "
#define BOOT_ARGS static_cast<const void *>(dev), static_cast<long>(boot_cid), static_cast<const void *>(pstor_meta)
  const uint64_t p = smss__cluster_pos(dev, boot_cid);
  uint8_t head[smss__head_len];
  if (smss__dev_read(dev, p, sizeof(head), head) != sizeof(head)) {
    PX_STAMP(g_px, PX_ERR, k_unit, BOOT_FMT "failed when smss__cluster_head_read() %s:%d\r\n", BOOT_ARGS);
    return smss_err_read_fail;
  }
  smss__rec_head h;
  if (!smss__cluster_head_parse(head, &h)) {
    PX_STAMP(g_px, PX_ERR, k_unit, BOOT_FMT "failed when cluster head crc[0x%x != 0x%0x] error %s:%d\r\n", BOOT_ARGS,
             smss__rec_crc(head, sizeof(head)), h.crc);
    return smss_err_cluster_head_broken;
  }
  // A sound head with another tag means a different kind of cluster, and gets its own code so that
  // it is not taken for damage.
  if (memcmp(h.tag, "toob", 4) != 0) {
    PX_STAMP(g_px, PX_ERR, k_unit, BOOT_FMT "failed when cluster head type error %s:%d\r\n", BOOT_ARGS);
    return smss_err_cluster_not_boot_cluster;
  }
  uint8_t mbuf[smss__cluster_meta_len];
  smss__cluster_meta meta;
  if (smss__dev_read(dev, p + smss__head_len, sizeof(mbuf), mbuf) != sizeof(mbuf) ||
      !smss__cluster_meta_parse(mbuf, &meta)) {
    PX_STAMP(g_px, PX_ERR, k_unit, BOOT_FMT "failed when cluster meta error %s:%d\r\n", BOOT_ARGS);
    return smss_err_cluster_meta_broken;
  }
  uint8_t sbuf[smss__stor_meta_len];
  // The step over the meta uses the length stored in the meta's own head, not
  // smss__cluster_meta_len.
  const uint64_t spos = p + smss__head_len + meta.h.length;
  uint32_t r = smss__dev_read(dev, spos, sizeof(sbuf), sbuf);
  if (r != sizeof(sbuf)) {
    PX_STAMP(g_px, PX_ERR, k_unit, BOOT_FMT "read [%lu] stor-meta [0x%x] fail, len[%lu], want-len[%lu], pos[%llu] %s:%d\r\n",
             BOOT_ARGS, static_cast<unsigned long>(boot_cid), meta.h.length, static_cast<unsigned long>(r),
             static_cast<unsigned long>(sizeof(sbuf)), static_cast<unsigned long long>(spos));
    return smss_err_read_fail;
  }
#undef BOOT_FMT
#undef BOOT_ARGS
  if (!smss__stor_meta_parse(sbuf, pstor_meta)) return smss_err_invalid_stor_info;
  return smss_err_ok;
}

// Loads the clusters one after another through smss__cluster_pass_get, which keeps the counts in
// dev->listing and the current run of failures in run. Free and unknown clusters are loaded as
// well, and may be repaired on the way, but take no place in the output. With clusters 2 free, 3
// and 4 in use and sz 1, the result is cluster 3 alone.
int32_t smss__cluster_list(smss_dev *dev, smss_cluster_desc *cluster_desc, int32_t start_cluster, int32_t sz,
                           int32_t *pnum) {
  *pnum = 0;
  // Cleared at each call, so the report describes the latest listing only.
  dev->listing = {};
  uint32_t run = 0;
  // Clusters 0 and 1 are the boot and the reserved cluster, so a start of 0, 1 or a negative
  // number begins at 2. An sz of 0 or less lists nothing.
  for (uint32_t cid = start_cluster > 2 ? static_cast<uint32_t>(start_cluster) : 2;
       cid < dev->stor_info.total_cluster_num && *pnum < sz && !dev->listing.stopped; ++cid) {
    smss__work_cluster *pwc = smss__cluster_pass_get(dev, cid, &dev->listing, &run);
    if (pwc == nullptr) {
      PX_STAMP(g_px, PX_ERR, k_unit,
               "[%s] err: smss__cluster_list(pstor_dev[%p], cluster_desc[%p], start_cluster[%ld], sz[%ld], pnum[%p]) "
               "open cid: %d failed, err[%d] %s:%d\r\n",
               static_cast<const void *>(dev), static_cast<const void *>(cluster_desc), static_cast<long>(start_cluster),
               static_cast<long>(sz), static_cast<const void *>(pnum), static_cast<int>(cid),
               static_cast<int>(dev->err_code));
      // One cluster that cannot be loaded must not hide the others.
      continue;
    }
    // The descriptor is copied by value, so the caller's list does not depend on pwc staying
    // loaded after the close.
    if (pwc->dsc.state == smss__state_busy) cluster_desc[(*pnum)++] = pwc->dsc;
    smss__cluster_try_close(dev, pwc);
  }
  return smss_err_ok;
}

// Does for the survey what smss__cluster_list does for a listing, but for one cluster per call.
// The run of failures therefore lives with the caller: a local counter would start again at each
// call and never reach the limit. The visitor sees clusters in any state, and should copy what it
// needs, since the cluster is closed right after it returns.
int32_t smss__cluster_visit(smss_dev *dev, uint32_t cid, smss__cluster_visitor visitor, uint32_t *run) {
  smss__work_cluster *pwc = smss__cluster_pass_get(dev, cid, &dev->survey, run);
  if (pwc == nullptr) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_visit(pstor_dev[%p], cid[%ld], data[%p]) open cid: %d failed, err[%d] %s:%d\r\n",
             static_cast<const void *>(dev), static_cast<long>(cid), visitor, static_cast<int>(cid),
             static_cast<int>(dev->err_code));
    return dev->err_code;
  }
  visitor(dev, &pwc->dsc);
  smss__cluster_try_close(dev, pwc);
  return smss_err_ok;
}

// The handle returned is the hdl member inside the reader; its magic tells readers from writers.
// The ring and the reader count change only after the allocation succeeded, so a failed open
// leaves pwc untouched.
smss_hdl *smss__reader_open(smss_dev *dev, smss__work_cluster *pwc) {
  smss__reader *reader = static_cast<smss__reader *>(smss__malloc(dev, sizeof(smss__reader)));
  if (reader == nullptr) {
    dev->err_code = smss_err_malloc_fail;
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__reader_open(pstor_dev[%p], " SMSS__PWC_FMT ") malloc for cluster[%lu] reader, len[%lu] fail %s:%d\r\n",
             static_cast<const void *>(dev), SMSS__PWC_ARGS(pwc), static_cast<unsigned long>(pwc->dsc.phy_id),
             static_cast<unsigned long>(sizeof(smss__reader)));
    return nullptr;
  }
  memcpy(reader->hdl.magic, "read", 4);
  reader->pwc = pwc;
  // No segment is selected yet; the first read or a seek picks one.
  reader->seg_id = smss__no_seg;
  smss__worker_ring_append(pwc, &reader->hdl);
  ++pwc->workers.readers;
  return &reader->hdl;
}

// Allows one writer per cluster. The check comes before the allocation, so a refused open has
// nothing to free, and the writer count goes up only once the handle is in the ring.
smss_hdl *smss__writer_open(smss_dev *dev, smss__work_cluster *pwc) {
#define WOPEN_FMT "[%s] err: smss__writer_open(pstor_dev[%p], " SMSS__PWC_FMT ") "
#define WOPEN_ARGS static_cast<const void *>(dev), SMSS__PWC_ARGS(pwc)
  if (pwc->workers.writers != 0) {
    dev->err_code = smss_err_too_many_writers;
    PX_STAMP(g_px, PX_ERR, k_unit, WOPEN_FMT "write of cluster[%lu] already locked, writer num[%lu] %s:%d\r\n",
             WOPEN_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(pwc->workers.writers));
    return nullptr;
  }
  smss__writer *writer = static_cast<smss__writer *>(smss__malloc(dev, sizeof(smss__writer)));
  if (writer == nullptr) {
    dev->err_code = smss_err_malloc_fail;
    PX_STAMP(g_px, PX_ERR, k_unit, WOPEN_FMT "malloc for cluster[%lu] writer, len[%lu] fail %s:%d\r\n", WOPEN_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(sizeof(smss__writer)));
    return nullptr;
  }
#undef WOPEN_FMT
#undef WOPEN_ARGS
  memcpy(writer->hdl.magic, "writ", 4);
  writer->pwc = pwc;
  // Recording continues at the cluster's free position, behind what it already holds.
  writer->curr_seg_w.pos = smss__cluster_free_pos(dev, pwc);
  smss__worker_ring_append(pwc, &writer->hdl);
  ++pwc->workers.writers;
  return &writer->hdl;
}

// Describes an empty cluster open for recording. Two sectors are taken by the head, meta and stat:
// a cluster of 1048576 bytes with 512-byte sectors has 1047552 free. Owner, state and sequence
// byte are not touched; the caller sets them from the records it reads.
void smss__cluster_stat_defaults(smss_dev *dev, smss__work_cluster *pwc) {
  pwc->dsc.flags = 0;
  pwc->dsc.write_permit = 1;
  pwc->dsc.free_sz = dev->stor_info.cluster_size - 2 * dev->stor_info.sector_size;
  pwc->dsc.first_seg_time = 0;
  pwc->dsc.last_seg_time = 0;
  pwc->dsc.seg_cnt = 0;
  pwc->dsc.data_size = 0;
}

// Returns the number of bytes read, or a negative code when the cache seek fails. Callers must
// compare the result with smss__cluster_info_len; testing for 0 would take a short read for
// success or failure wrongly.
int32_t smss__cluster_index_read(smss_dev *dev, uint32_t boot_cid, uint32_t cid, uint8_t *pinfo) {
  // The boot cluster keeps one info entry per sector, indexed by cluster number: entry 5 lies 2560
  // bytes in with 512-byte sectors. The cast makes the product 64 bits wide, so it cannot wrap.
  const uint64_t pos = smss__cluster_pos(dev, boot_cid) + static_cast<uint64_t>(cid) * dev->stor_info.sector_size;
  if (dev->cluster_cache == nullptr) {
    return static_cast<int32_t>(smss__dev_read(dev, pos, smss__cluster_info_len, pinfo));
  }
  int32_t ret = smss__cache_seek(dev, dev->cluster_cache, pos, 0);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_index_read(dev[%p], cid[%lu], pinfo[%p]) seg-index cache seek fail, cluster[%lu] pos[%llu], ret[%d] %s:%d\r\n",
             static_cast<const void *>(dev), static_cast<unsigned long>(cid), static_cast<const void *>(pinfo),
             static_cast<unsigned long>(cid), static_cast<unsigned long long>(pos), static_cast<int>(ret));
    return ret;
  }
  return static_cast<int32_t>(smss__cache_read(dev, dev->cluster_cache, smss__cluster_info_len, pinfo));
}

// Returns 0 on success, unlike the read above, which returns a count. With a cache the entry only
// reaches the window in memory; it goes to the card at a later flush, so a caller that needs it
// there must call smss__cache_flush, as cluster_load does.
int32_t smss__cluster_index_write(smss_dev *dev, uint32_t boot_cid, uint32_t cid, const uint8_t *pinfo) {
  const uint64_t pos = smss__cluster_pos(dev, boot_cid) + static_cast<uint64_t>(cid) * dev->stor_info.sector_size;
  if (dev->cluster_cache == nullptr) return smss__dev_write(dev, pos, smss__cluster_info_len, pinfo);
  int32_t ret = smss__cache_seek(dev, dev->cluster_cache, pos, 0);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_info_index(dev[%p], cid[%lu], pinfo[%p]) seg-index cache seek fail, cluster[%lu] pos[%llu], ret[%d] %s:%d\r\n",
             static_cast<const void *>(dev), static_cast<unsigned long>(cid), static_cast<const void *>(pinfo),
             static_cast<unsigned long>(cid), static_cast<unsigned long long>(pos), static_cast<int>(ret));
    return ret;
  }
  return smss__cache_write(dev, dev->cluster_cache, smss__cluster_info_len, pinfo);
}

// Only a failed read is an error. A meta that was read but does not parse returns smss_err_ok with
// state unknown and the sequence byte smss__seg_no_broken, and cluster_load takes that pair as the
// sign to start the recovery.
int32_t smss__cluster_meta_get(smss_dev *dev, smss__work_cluster *pwc) {
  uint8_t buf[smss__cluster_meta_len];
  uint32_t r = smss__dev_read(dev, smss__cluster_pos(dev, pwc->dsc.phy_id) + smss__head_len, sizeof(buf), buf);
  if (r != sizeof(buf)) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_meta_get(" DEV_PWC_FMT ") Read cluster[%lu] meta, len[%lu] !=  sizeof(struct smss__cluster_meta)[%lu] %s:%d\r\n",
             DEV_PWC_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(r),
             static_cast<unsigned long>(sizeof(buf)));
    return smss_err_read_fail;
  }
  smss__cluster_meta meta;
  if (smss__cluster_meta_parse(buf, &meta)) {
    pwc->dsc.owner_info = meta.owner_info;
    pwc->dsc.state = meta.state;
    pwc->segment_NO = meta.segment_NO;
  } else {
    pwc->dsc.state = smss__state_unknown;
    pwc->segment_NO = smss__seg_no_broken;
    // An owner of all 0xFF bytes replaces whatever id the descriptor held, so a broken meta never
    // shows an earlier owner.
    memset(pwc->dsc.owner_info.id, 0xFF, sizeof(pwc->dsc.owner_info.id));
  }
  return smss_err_ok;
}

// Gets the summary of a cluster whose meta was sound, so pwc->segment_NO must be set already. A
// stat that is read but broken is no error: the summary then starts from the defaults cluster_load
// has put in pwc->dsc.
int32_t smss__cluster_stat_get(smss_dev *dev, smss__work_cluster *pwc) {
  smss__cluster_stat st;
  bool valid = false;
  uint32_t r = stat_read(dev, pwc, &st, &valid);
  if (r != smss__cluster_stat_len) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_stat_get(" DEV_PWC_FMT ") Read cluster[%lu] meta, len[%lu] !=  sizeof(struct smss__cluster_stat)[%lu] %s:%d\r\n",
             DEV_PWC_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(r),
             static_cast<unsigned long>(smss__cluster_stat_len));
    return smss_err_read_fail;
  }
  if (valid) {
    smss__summary_take(&pwc->dsc, st);
    // A closed cluster's stat, or one of other contents, is final.
    if (st.write_permit != 1 || st.segment_NO != pwc->segment_NO) return smss_err_ok;
  }
  // Reached with an open cluster's own stat, which recording may have left behind, or with no
  // sound stat at all.
  return smss__cluster_stat_check(dev, pwc);
}

// Adds a log line to the recovery below and passes its code on. info is null when the cluster has
// no sound info entry.
int32_t smss__cluster_recover_under_broken_meta(smss_dev *dev, smss__work_cluster *pwc, const smss__cluster_info *info) {
  int32_t ret = smss__cluster_recover_meta_HW_exception(dev, pwc, info);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_recover_under_broken_meta(dev[%p], pwc[%p]) recover cluster of broken meta fail [%d] %s:%d\r\n",
             static_cast<const void *>(dev), static_cast<const void *>(pwc), static_cast<int>(ret));
  }
  return ret;
}

// Works out state, owner and sequence byte without the meta. The byte is sought in the stat, the
// first region's meta, the info entry and index entry 0, in that order; the summary is then
// checked against it, and last an owner is looked for. REQUIRES: pwc->segment_NO is
// smss__seg_no_broken, which the tests below read as "not known yet". Returns an error when the
// card cannot be read or the summary check fails; finding nothing is a result, given as state
// unknown.
int32_t smss__cluster_recover_meta_HW_exception(smss_dev *dev, smss__work_cluster *pwc, const smss__cluster_info *info) {
  // Keeps what the stat said apart from pwc->segment_NO, so the first region's meta can be
  // compared with it. It stays smss__seg_no_broken without a sound stat.
  uint8_t stat_no = smss__seg_no_broken;
  bool found = false;
  smss__cluster_stat st;
  bool valid = false;
#define HW_FMT "[%s] err: smss__cluster_recover_meta_HW_exception(dev[%p], pwc[%p]) "
#define HW_ARGS static_cast<const void *>(dev), static_cast<const void *>(pwc)
  uint32_t r = stat_read(dev, pwc, &st, &valid);
  if (r != smss__cluster_stat_len) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             HW_FMT "Read cluster[%lu] meta, len[%lu] !=  sizeof(struct smss__cluster_stat)[%lu] %s:%d\r\n", HW_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(r),
             static_cast<unsigned long>(smss__cluster_stat_len));
    return smss_err_read_fail;
  }
  if (valid) {
    // A sound stat marked empty settles the matter: the cluster is free, and no segment needs to
    // be looked at.
    if (st.segment_NO == smss__seg_no_empty) {
      pwc->dsc.state = smss__state_free;
      pwc->segment_NO = smss__seg_no_broken;
      return smss_err_ok;
    }
    smss__summary_take(&pwc->dsc, st);
    pwc->segment_NO = stat_no = st.segment_NO;
  }
  uint8_t buf[smss__seg_meta_len];
  r = first_region_read(dev, pwc, buf);
  if (r != smss__seg_meta_len) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             HW_FMT "Read cluster[%lu] offset[%lu] for seg-meta, len[%lu] !=  sizeof(struct smss__seg_meta)[%lu] %s:%d\r\n",
             HW_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id),
             static_cast<unsigned long>(2 * dev->stor_info.sector_size), static_cast<unsigned long>(r),
             static_cast<unsigned long>(smss__seg_meta_len));
    return smss_err_read_fail;
  }
  smss__seg_meta meta;
  if (smss__seg_meta_parse(buf, &meta)) {
    // With a stat numbered 5 and a meta numbered 4, the cluster is free under number 5. With both
    // at 5, or with no sound stat, the meta gives owner, state and number.
    if (stat_no != smss__seg_no_broken && stat_no != meta.segment_NO) {
      // The first region belongs to earlier contents.
      pwc->dsc.state = smss__state_free;
      pwc->segment_NO = stat_no;
      return smss_err_ok;
    }
    pwc->dsc.owner_info = meta.owner_info;
    pwc->dsc.state = smss__state_busy;
    pwc->segment_NO = meta.segment_NO;
    // The owner is known, so the search at the end is not needed.
    found = true;
  }
  // Head, stat and first meta say nothing: the info entry of an open
  // cluster, else index entry 0 (always of the current contents once they
  // hold a segment), give the sequence byte the index and metas are
  // matched against.
  if (pwc->segment_NO == smss__seg_no_broken && info != nullptr && info->state == smss__state_busy &&
      info->segment_NO != smss__seg_no_broken && info->segment_NO != smss__seg_no_empty) {
    // The entry's summary is taken along with its number, so the check below starts from the
    // counts it recorded.
    smss__summary_take(&pwc->dsc, *info);
    pwc->segment_NO = info->segment_NO;
  }
  if (pwc->segment_NO == smss__seg_no_broken) {
    uint8_t ibuf[smss__seg_index_len];
    smss__seg_index e;
    // An entry that cannot be read says nothing about the cluster, so this is an error and not a
    // step towards "unknown".
    if (smss__dev_read(dev, smss__seg_index_pos(dev, pwc->dsc.phy_id, 0), sizeof(ibuf), ibuf) != sizeof(ibuf)) {
      return smss_err_read_fail;
    }
    // The entry must parse, fit as entry 0 and carry a real number; otherwise the byte stays
    // unknown.
    if (smss__seg_index_parse(ibuf, &e) && smss__seg_index_fits(dev, e, 0) && e.segment_NO != smss__seg_no_broken &&
        e.segment_NO != smss__seg_no_empty) {
      pwc->segment_NO = e.segment_NO;
    }
  }
  if (pwc->segment_NO == smss__seg_no_broken) {
    // Nothing of the cluster parses: unknown, and never written.
    pwc->dsc.state = smss__state_unknown;
    pwc->segment_NO = smss__seg_no_empty;
    return smss_err_ok;
  }
  // Comes before the owner search because that search walks pwc->dsc.seg_cnt index entries: with a
  // count still at 0 it would look at the first region only.
  int32_t ret = smss__cluster_stat_check(dev, pwc);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, HW_FMT "cluster stat check fail[%d], cid[%lu], segment_NO[%lu] %s:%d\r\n", HW_ARGS,
             static_cast<int>(ret),
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(pwc->segment_NO));
    return ret;
  }
#undef HW_FMT
#undef HW_ARGS
  if (found) return smss_err_ok;
  ret = smss__first_valid_seg_meta_get(dev, pwc, buf);
  if (ret == smss_err_found_no_segment) {
    // Three outcomes. With 3 segments and a matching info entry in use, the cluster is in use
    // under that entry's owner. With 0 segments and a sound stat, it is free. With 3 segments and
    // no such entry, or 0 segments and no sound stat, it is unknown.
    if (info != nullptr && info->state == smss__state_busy && info->segment_NO == pwc->segment_NO &&
        pwc->dsc.seg_cnt != 0) {
      // No meta names the owner; the info entry of these contents does.
      pwc->dsc.owner_info = info->owner_info;
      pwc->dsc.state = smss__state_busy;
    } else if (valid && pwc->dsc.seg_cnt == 0) {
      // A sound stat of contents that hold nothing, and nothing found.
      pwc->dsc.state = smss__state_free;
    } else {
      // Segments of an owner no record names: unknown, never free.
      pwc->dsc.state = smss__state_unknown;
    }
    return smss_err_ok;
  }
  // A search that could not read the card proves nothing: marking the
  // cluster free would hand its recordings to the camera to record over.
  if (ret != smss_err_ok) return ret;
  // The result needs no test: the search returns smss_err_ok only after these same bytes have
  // parsed.
  smss__seg_meta_parse(buf, &meta);
  pwc->dsc.owner_info = meta.owner_info;
  pwc->dsc.state = smss__state_busy;
  return smss_err_ok;
}

// Finds a meta that carries the cluster's current sequence byte, trying the first region and then
// each region the index points to. REQUIRES: pwc->segment_NO and pwc->dsc.seg_cnt are settled, and
// pseg_meta has room for smss__seg_meta_len bytes. The buffer holds the wanted meta only when
// smss_err_ok is returned; after a failed search it holds the last one read. Any read failure ends
// the search, so smss_err_found_no_segment means that no candidate went unread.
int32_t smss__first_valid_seg_meta_get(smss_dev *dev, smss__work_cluster *pwc, uint8_t *pseg_meta) {
  const uint32_t cid = pwc->dsc.phy_id;
#define FV_FMT "[%s] err: smss__first_valid_seg_meta_get(dev[%p], cid[%ld], pseg_meta[%p]) "
#define FV_ARGS static_cast<const void *>(dev), static_cast<long>(cid), static_cast<const void *>(pseg_meta)
  uint32_t r = first_region_read(dev, pwc, pseg_meta);
  if (r != smss__seg_meta_len) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             FV_FMT "Read cluster[%lu] offset[%lu] for seg-meta, len[%lu] !=  sizeof(struct smss__seg_meta)[%lu] %s:%d\r\n",
             FV_ARGS, static_cast<unsigned long>(cid), static_cast<unsigned long>(2 * dev->stor_info.sector_size),
             static_cast<unsigned long>(r), static_cast<unsigned long>(smss__seg_meta_len));
    return smss_err_read_fail;
  }
  smss__seg_meta meta;
  // A meta that parses but has another number is left from earlier contents: with the cluster at
  // 7, a meta numbered 6 would name the wrong owner, so the search goes on.
  if (smss__seg_meta_parse(pseg_meta, &meta) && meta.segment_NO == pwc->segment_NO) return smss_err_ok;
  // No index entry can lie below the data area's start.
  uint32_t n = pwc->dsc.seg_cnt;
  // Bounds the loop when a damaged record gives a huge count: 4000000000 segments against a
  // capacity of 1000 means at most 1000 entries are read.
  if (n > smss__seg_index_capacity(dev)) n = smss__seg_index_capacity(dev);
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t ibuf[smss__seg_index_len];
    smss__seg_index idx;
    r = smss__dev_read(dev, smss__seg_index_pos(dev, cid, k), sizeof(ibuf), ibuf);
    if (r != sizeof(ibuf)) {
      PX_STAMP(g_px, PX_ERR, k_unit, FV_FMT "Read cluster[%lu] seg[%lu] index, len[%lu] != [%lu] %s:%d\r\n", FV_ARGS,
               static_cast<unsigned long>(cid), static_cast<unsigned long>(k), static_cast<unsigned long>(r),
               static_cast<unsigned long>(sizeof(ibuf)));
      return smss_err_read_fail;
    }
    // A broken entry, or one pointing outside the data area, hides only
    // its own segment.
    if (!smss__seg_index_parse(ibuf, &idx) || !smss__seg_index_fits(dev, idx, k)) continue;
    // Entry positions count from the cluster's start, so the cluster's own position is added
    // below.
    const uint64_t off = idx.pos;
    r = smss__dev_read(dev, smss__cluster_pos(dev, cid) + off, smss__seg_meta_len, pseg_meta);
    if (r != smss__seg_meta_len) {
      PX_STAMP(g_px, PX_ERR, k_unit,
               FV_FMT "Read cluster[%lu] offset[%lu] for seg-meta, len[%lu] != sizeof(struct smss__seg_meta)[%lu] %s:%d\r\n",
               FV_ARGS, static_cast<unsigned long>(cid), static_cast<unsigned long>(idx.pos),
               static_cast<unsigned long>(r), static_cast<unsigned long>(smss__seg_meta_len));
      return smss_err_read_fail;
    }
    if (smss__seg_meta_parse(pseg_meta, &meta) && meta.segment_NO == pwc->segment_NO) return smss_err_ok;
  }
#undef FV_FMT
#undef FV_ARGS
  return smss_err_found_no_segment;
}

namespace {

// Whether the cluster is open for recording is known from a sound stat or
// info entry of its contents; a summary rebuilt without either keeps the
// cluster closed: a camera then records into a fresh cluster instead of
// over segments a damaged record may have hidden.
void permit_settle(smss_dev *dev, smss__work_cluster *pwc, const smss__cluster_info *info) {
  // Only a rebuilt summary is in question.
  if (pwc->dsc.state != smss__state_busy || !pwc->waiting_flush) return;
  smss__cluster_stat st;
  bool sound = false;
  // The summary of such a stat was already taken during the load, so the permit stays as it is.
  if (stat_read(dev, pwc, &st, &sound) == smss__cluster_stat_len && sound && st.segment_NO == pwc->segment_NO) return;
  // With the cluster at number 5, an info entry numbered 5 passes its permit on; an entry numbered
  // 4, or none, gives 0. This replaces the 1 that the defaults put there.
  const uint8_t permit = info != nullptr && info->segment_NO == pwc->segment_NO ? info->write_permit : 0;
  pwc->dsc.write_permit = permit;
}

// Loads the cluster's description; repairs that cannot be written are
// logged and the load goes on with the repaired description in memory
// (waiting_flush stays set, so the write-back at close tries again).
int32_t cluster_load(smss_dev *dev, smss__work_cluster *pwc) {
// Messages name smss__cluster_info_index, the caller, so that is the name to search the log for.
#define LOAD_FMT "[%s] err: smss__cluster_info_index(dev[%p], pwc[%p]) "
#define LOAD_ARGS static_cast<const void *>(dev), static_cast<const void *>(pwc)
  const uint32_t cid = pwc->dsc.phy_id;
  // The defaults go in first because the empty-cluster return below leaves them as the result, and
  // the stat check and the recovery start from them when no record supplies a summary.
  smss__cluster_stat_defaults(dev, pwc);
  pwc->waiting_flush = 0;
  pwc->dsc.resv = 0;
  uint8_t buf[smss__cluster_info_len];
  smss__cluster_info info;
  // An info entry that cannot be read counts as a broken one: the cluster
  // is then loaded from its own records.
  const bool info_sound =
      smss__cluster_index_read(dev, 0, cid, buf) == smss__cluster_info_len && smss__cluster_info_parse(buf, &info);
  // A free or closed cluster no longer changes, so its info entry is enough and the cluster itself
  // is not read. An entry with state 'b' and permit 1 goes on to the cluster's own records, since
  // recording may have moved past it.
  if (info_sound && (info.state == smss__state_free || info.write_permit == 0)) {
    pwc->dsc.owner_info = info.owner_info;
    pwc->dsc.state = info.state;
    pwc->segment_NO = info.segment_NO;
    smss__summary_take(&pwc->dsc, info);
    return smss_err_ok;
  }
  int32_t ret = smss__cluster_meta_get(dev, pwc);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, LOAD_FMT "Read/recover cluster[%lu] meta fail[%d] %s:%d\r\n", LOAD_ARGS,
             static_cast<unsigned long>(cid), static_cast<int>(ret));
    return ret;
  }
  bool info_stale = false;
  // A sound meta with the empty number holds no segments: the defaults stand and nothing is
  // written.
  if (pwc->segment_NO == smss__seg_no_empty && pwc->dsc.state != smss__state_unknown) return smss_err_ok;
  // A meta that says unknown is one an earlier repair gave up on: the
  // cluster's records may still tell more.
  if (pwc->segment_NO == smss__seg_no_broken || pwc->dsc.state == smss__state_unknown) {
    // The recovery takes any other value as a number already found, so the one from a doubtful
    // meta must not reach it.
    pwc->segment_NO = smss__seg_no_broken;
    // Without a sound parse the contents of info mean nothing, so null is passed instead.
    ret = smss__cluster_recover_under_broken_meta(dev, pwc, info_sound ? &info : nullptr);
    if (ret != smss_err_ok) return ret;
    if (pwc->dsc.state == smss__state_unknown) {
      // What nothing proves is not written: the card keeps whatever of the
      // cluster is left for a later, better reading.
      pwc->waiting_flush = 0;
      PX_STAMP(g_px, PX_WARN, k_unit, "[%s] warn: cluster[%lu] unknown: no record of it parses; left as it is %s:%d\r\n",
               static_cast<unsigned long>(cid));
      return smss_err_ok;
    }
    smss__cluster_head_write(dev, cid);
    ret = smss__cluster_meta_write(&pwc->dsc.owner_info, dev, cid, pwc->segment_NO, pwc->dsc.state);
    if (ret != smss_err_ok) {
      PX_STAMP(g_px, PX_ERR, k_unit,
               LOAD_FMT "write cluster meta to cid[%ul] fail[%d], Segment_NO[%lu], state[%c] %s:%d\r\n", LOAD_ARGS,
               static_cast<unsigned>(cid), static_cast<int>(ret), static_cast<unsigned long>(pwc->segment_NO),
               static_cast<int>(pwc->dsc.state));
    }
    // Owner, state or number may now differ from the info entry, so it is rewritten even when the
    // summary itself needs no flush.
    info_stale = true;
  } else {
    ret = smss__cluster_stat_get(dev, pwc);
    if (ret != smss_err_ok) {
      PX_STAMP(g_px, PX_ERR, k_unit, LOAD_FMT "cluster[%lu] stat-get fail[%d] %s:%d\r\n", LOAD_ARGS,
               static_cast<unsigned long>(cid), static_cast<int>(ret));
      return ret;
    }
  }
  // Must come before the stat is saved. permit_settle reads the stat from the card, and after the
  // save it would find the rebuilt record there, take it for a sound one and keep the default
  // permit.
  permit_settle(dev, pwc, info_sound ? &info : nullptr);
  bool stat_saved = true;
  if (pwc->waiting_flush) {
    // A failed save does not stop the load: the info entry is still written, and stat_saved keeps
    // waiting_flush set further down.
    ret = smss__cluster_stat_save(dev, pwc);
    if (ret != smss_err_ok) {
      PX_STAMP(g_px, PX_ERR, k_unit, LOAD_FMT "cluster[%lu] stat-save fail[%d] %s:%d\r\n", LOAD_ARGS,
               static_cast<unsigned long>(cid), static_cast<int>(ret));
      stat_saved = false;
    }
  }
  // Nothing was repaired, so the load ends without a write.
  if (!info_stale && !pwc->waiting_flush) return smss_err_ok;
  ret = smss__cluster_index_save(dev, pwc);
  // With a cache the saved entry may still be only in the window; the flush brings it to the card
  // and shows whether the write worked.
  if (ret == smss_err_ok && dev->cluster_cache != nullptr) ret = smss__cache_flush(dev, dev->cluster_cache);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, LOAD_FMT "cluster[%lu] index-save fail[%d] %s:%d\r\n", LOAD_ARGS,
             static_cast<unsigned long>(cid), static_cast<int>(ret));
    // waiting_flush is left as it is, so a summary that was pending stays pending.
    return smss_err_ok;
  }
#undef LOAD_FMT
#undef LOAD_ARGS
  // The mark is cleared only when both records were written. If the stat failed and the info entry
  // succeeded, it stays 1 and the stat gets another try at close.
  if (stat_saved) pwc->waiting_flush = 0;
  return smss_err_ok;
}

}  // namespace

// Wraps cluster_load so that its many successful returns all pass the one limit on seg_cnt below.
int32_t smss__cluster_info_index(smss_dev *dev, smss__work_cluster *pwc) {
  int32_t ret = cluster_load(dev, pwc);
  // A count the cluster cannot physically hold (a damaged or forged record)
  // would make callers size their segment arrays by it.
  const uint32_t cap = smss__seg_index_capacity(dev);
  // With a capacity of 9000, a recorded count of 5000000 becomes 9000 and a count of 120 stays.
  // Only the descriptor in memory changes here; nothing is marked for writing.
  if (ret == smss_err_ok && pwc->dsc.seg_cnt > cap) pwc->dsc.seg_cnt = cap;
  return ret;
}
