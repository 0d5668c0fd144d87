// Statistics rebuild: how far a cluster's index is intact, the segments
// written beyond it (whose missing index entries are written), and the
// statistics that follow from both.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_cluster");

namespace {

const char *const k_unit = "smss_cluster";

// The last segment taken into the statistics.
struct last_seg {
  uint8_t flags;
  uint64_t start_time;
  uint32_t duration;
};

// The recorder's data_size of the first n segments: the sum of their
// lengths from their index entries, or rounded, the sectors they take, when
// an entry cannot tell.
uint32_t data_bytes(smss_dev *dev, const smss__work_cluster *pwc, uint32_t n, uint64_t rounded) {
  const uint32_t ss = dev->stor_info.sector_size;
  const uint64_t cpos = smss__cluster_pos(dev, pwc->dsc.phy_id);
  uint64_t sum = 0;
  uint64_t pos = 2ull * ss;  // where segment k's region begins when its entry cannot tell
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t buf[smss__seg_meta_len];
    smss__seg_index e;
    if (smss__dev_read(dev, smss__seg_index_pos(dev, pwc->dsc.phy_id, k), smss__seg_index_len, buf) ==
            smss__seg_index_len &&
        smss__seg_index_parse(buf, &e) && e.segment_NO == pwc->segment_NO && smss__seg_index_fits(dev, e, k)) {
      sum += e.data_len;
      pos = e.pos + ss + smss__roundup512(e.data_len);
      continue;
    }
    // An entry and the meta it stands for lie in different sectors.
    smss__seg_meta m;
    if (pos < dev->stor_info.cluster_size && smss__dev_read(dev, cpos + pos, sizeof(buf), buf) == sizeof(buf) &&
        smss__seg_meta_parse(buf, &m) && m.segment_NO == pwc->segment_NO &&
        m.h.length == ss + smss__roundup512(m.data_len)) {
      sum += m.data_len;
      pos += m.h.length;
      continue;
    }
    return static_cast<uint32_t>(rounded);
  }
  return sum <= UINT32_MAX ? static_cast<uint32_t>(sum) : UINT32_MAX;
}

// Statistics of n segments whose data end at cluster offset p.
void stat_update(smss_dev *dev, smss__work_cluster *pwc, uint32_t n, const last_seg &s, uint8_t flags, uint64_t p) {
  const uint32_t ss = dev->stor_info.sector_size;
  smss_cluster_desc &d = pwc->dsc;
  d.flags |= flags;
  d.seg_cnt = n;
  if (n == 1) d.first_seg_time = s.start_time;
  const uint64_t end = s.start_time + s.duration;
  if (end > d.last_seg_time) d.last_seg_time = end;
  // Counts and positions from a damaged card may not add up: a size below
  // 0 is 0, never a wrapped value written to the card.
  const uint64_t heads = (static_cast<uint64_t>(n) + 2) * ss;
  const uint64_t rounded = p > heads ? p - heads : 0;
  d.data_size = data_bytes(dev, pwc, n, rounded);
  // Free space follows the regions, which take whole sectors.
  const uint64_t used = 2ull * ss + static_cast<uint64_t>(n) * (ss + smss__seg_index_len) + rounded;
  d.free_sz = dev->stor_info.cluster_size > used ? static_cast<uint32_t>(dev->stor_info.cluster_size - used) : 0;
  pwc->waiting_flush = 1;
}

// Reads index entry k; -5 on a short read, else 0 with *sound set.
int32_t entry_read(smss_dev *dev, const smss__work_cluster *pwc, uint32_t k, smss__seg_index *e, bool *sound) {
  uint8_t buf[smss__seg_index_len];
  if (smss__dev_read(dev, smss__seg_index_pos(dev, pwc->dsc.phy_id, k), sizeof(buf), buf) != sizeof(buf)) {
    return smss_err_read_fail;
  }
  *sound = smss__seg_index_parse(buf, e);
  return smss_err_ok;
}

}  // namespace

int32_t smss__cluster_seg_index_recover(smss_dev *dev, smss__work_cluster *pwc, uint32_t *start) {
  const uint32_t ss = dev->stor_info.sector_size;
  const uint32_t max = (dev->stor_info.cluster_size - 2 * ss) / 109;
  const uint8_t no = pwc->segment_NO;
  // A count beyond what the cluster can hold is no guide to where the
  // index ends: the scans start inside the index area.
  uint32_t k = pwc->dsc.seg_cnt != 0 ? pwc->dsc.seg_cnt - 1 : 0;
  if (k >= max) k = max != 0 ? max - 1 : 0;
  smss__seg_index e;
  bool sound = false;
  int32_t ret = entry_read(dev, pwc, k, &e, &sound);
  if (ret != smss_err_ok) return ret;
  uint32_t count = 0;
  smss__seg_index last = e;
  // The forward scan takes in every entry beyond the statistics' count, so
  // all of their flags count, and the first start time when there was none.
  const uint32_t had = pwc->dsc.seg_cnt;
  uint8_t flags = 0;
  // An entry counts only when it belongs to the current contents and its
  // region lies where a recorder puts segment number k: an entry left by
  // earlier contents would list a segment twice, or one made of the
  // cluster's own head.
  auto current = [&](const smss__seg_index &x, uint32_t j) {
    return no != smss__seg_no_broken && x.segment_NO == no && smss__seg_index_fits(dev, x, j);
  };
  if (sound && current(e, k)) {
    count = k + 1;
    if (k >= had) flags = e.flags;
    const uint64_t first_start = e.start_time;
    while (count < max) {
      ret = entry_read(dev, pwc, count, &e, &sound);
      if (ret != smss_err_ok) return ret;
      if (!sound || !current(e, count) || e.pos != last.pos + ss + smss__roundup512(last.data_len)) break;
      last = e;
      flags |= e.flags;
      ++count;
    }
    if (had == 0) pwc->dsc.first_seg_time = first_start;
  } else if (k > 0) {
    for (uint32_t j = k; j-- > 0;) {
      ret = entry_read(dev, pwc, j, &e, &sound);
      if (ret != smss_err_ok) return ret;
      last = e;
      if (sound && current(e, j)) {
        count = j + 1;
        break;
      }
    }
    flags = last.flags;
  }
  if (count != 0) {
    const uint64_t end = last.pos + smss__roundup512(last.data_len) + ss;
    // An entry pointing past the cluster leaves nothing for the meta scan.
    *start = end < dev->stor_info.cluster_size ? static_cast<uint32_t>(end) : dev->stor_info.cluster_size;
    if (count == pwc->dsc.seg_cnt) return smss_err_ok;
    stat_update(dev, pwc, count, last_seg{last.flags, last.start_time, last.duration}, flags, end);
    return smss_err_ok;
  }
  // No entry of the current contents: an entry 0 that is sound here was
  // left by earlier contents, so it is not trusted for where the data end;
  // the meta scan starts at the first region and finds the current ones.
  if (pwc->dsc.seg_cnt != 0) {
    smss__cluster_stat_defaults(dev, pwc);
    pwc->waiting_flush = 1;
  }
  *start = 2 * ss;
  return smss_err_ok;
}

int32_t smss__cluster_seg_meta_check(smss_dev *dev, smss__work_cluster *pwc, uint32_t offset) {
#define CHECK_FMT "smss__cluster_seg_meta_check(dev[%p], " SMSS__PWC_FMT ", offset[%ld]) "
#define CHECK_ARGS static_cast<const void *>(dev), SMSS__PWC_ARGS(pwc), static_cast<long>(offset)
  const uint32_t ss = dev->stor_info.sector_size;
  const uint64_t csize = dev->stor_info.cluster_size;
  const uint64_t cpos = smss__cluster_pos(dev, pwc->dsc.phy_id);
  uint32_t count = pwc->dsc.seg_cnt;
  uint64_t pos = offset;
  uint8_t flags_seen = 0;
  last_seg s{};
  // Positions are 64-bit here: a region never wraps back into the cluster.
  while (smss__seg_index_len * (static_cast<uint64_t>(count) + 1) <= csize &&
         pos < csize - smss__seg_index_len * (static_cast<uint64_t>(count) + 1)) {
    uint8_t buf[smss__seg_meta_len];
    uint32_t r = smss__dev_read(dev, cpos + pos, sizeof(buf), buf);
    if (r != sizeof(buf)) {
      PX_STAMP(g_px, PX_ERR, k_unit,
               "[%s] err: " CHECK_FMT "Read cluster[%lu] offset[%lu] for seg-meta, len[%lu] !=  sizeof(struct smss__seg_meta)[%lu] %s:%d\r\n",
               CHECK_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(pos),
               static_cast<unsigned long>(r), static_cast<unsigned long>(sizeof(buf)));
      return smss_err_read_fail;
    }
    smss__seg_meta meta;
    if (!smss__seg_meta_parse(buf, &meta)) break;
    const uint64_t want = ss + smss__roundup512(meta.data_len);
    if (meta.h.length != want) {
      PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: " CHECK_FMT "length no equal[%u] != [%u] %s:%d\r\n", CHECK_ARGS,
               meta.h.length, static_cast<unsigned>(want));
      break;
    }
    if (meta.segment_NO != pwc->segment_NO) {
      PX_STAMP(g_px, PX_TAG, k_unit, "[%s] tag: " CHECK_FMT "segment_NO error %s:%d\r\n", CHECK_ARGS);
      break;
    }
    // Its entry would be written into the segment's own data.
    if (!smss__seg_region_fits(dev, pos, meta.data_len, count)) {
      PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: " CHECK_FMT "seg[%lu] data at [%lu] reach its index slot %s:%d\r\n",
               CHECK_ARGS, static_cast<unsigned long>(count), static_cast<unsigned long>(pos));
      break;
    }
    smss_seg_info seg{};
    seg.pos = static_cast<uint32_t>(pos);
    seg.data_len = meta.data_len;
    seg.flags = meta.flags;
    seg.data_type = meta.data_type;
    seg.trigger = meta.trigger;
    seg.start_time = meta.start_time;
    seg.end_time = meta.start_time + meta.duration;
    memcpy(seg.refer, meta.refer, sizeof(seg.refer));
    // An entry that cannot be written (a worn index sector often cannot)
    // ends the walk without failing the load: the summary then counts no
    // more than the card's entries show, and a summary that counted more
    // is kept (smss__cluster_stat_check); the listing finds such segments
    // through their metas.
    int32_t ret = smss__seg_index_write(dev, pwc, &seg, count);
    if (ret != smss_err_ok) {
      PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: " CHECK_FMT "write cluster[%lu] sid[%lu] index fail[%d] %s:%d\r\n",
               CHECK_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(count),
               static_cast<int>(ret));
      break;
    }
    if (count == 0) {
      pwc->dsc.first_seg_time = meta.start_time;
      pwc->dsc.last_seg_time = meta.start_time + meta.duration;
    }
    flags_seen |= meta.flags;
    s = last_seg{meta.flags, meta.start_time, meta.duration};
    pos += meta.h.length;
    ++count;
  }
#undef CHECK_FMT
#undef CHECK_ARGS
  if (count == pwc->dsc.seg_cnt) return smss_err_ok;
  stat_update(dev, pwc, count, s, flags_seen, pos);
  return smss_err_ok;
}

int32_t smss__cluster_stat_check(smss_dev *dev, smss__work_cluster *pwc) {
#define SC_FMT "[%s] err: smss__cluster_stat_check(dev[%p], " SMSS__PWC_FMT ") "
#define SC_ARGS static_cast<const void *>(dev), SMSS__PWC_ARGS(pwc)
  uint32_t start = 0;
  const smss_cluster_desc before = pwc->dsc;
  const uint8_t before_flush = pwc->waiting_flush;
  int32_t ret = smss__cluster_seg_index_recover(dev, pwc, &start);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, SC_FMT "Read/recover cluster[%lu] seg-index fail[%d] %s:%d\r\n", SC_ARGS,
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<int>(ret));
    return ret;
  }
  ret = smss__cluster_seg_meta_check(dev, pwc, start);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit, SC_FMT "Read/recover cluster[%lu] seg-meta fail[%d], start pos[%lu] %s:%d\r\n",
             SC_ARGS, static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<int>(ret),
             static_cast<unsigned long>(start));
    return ret;
  }
  if (pwc->dsc.seg_cnt < before.seg_cnt && before.seg_cnt <= smss__seg_index_capacity(dev)) {
    // Damage hid segments the summary counted: it still stands (the listing
    // looks for each of them), and no smaller count is written.
    PX_STAMP(g_px, PX_WARN, k_unit,
             "[%s] warn: cluster[%lu] records show %lu of the %lu segments its summary counts; summary kept %s:%d\r\n",
             static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<unsigned long>(pwc->dsc.seg_cnt),
             static_cast<unsigned long>(before.seg_cnt));
    pwc->dsc = before;
    pwc->waiting_flush = before_flush;
  }
#undef SC_FMT
#undef SC_ARGS
  return smss_err_ok;
}
