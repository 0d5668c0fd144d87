// Store and work contexts: opening and checking the store, the survey,
// loaded clusters and their worker handles.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"

PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_stor");

namespace {

const char *const k_unit = "smss_stor";

const smss_dev g_no_dev{};
const smss__work_cluster g_no_pwc{};
const smss__cache g_no_cache{};
const smss__reader g_no_reader{};

// The smallest sector that holds the largest record (a segment meta), so
// that records kept one per sector never overlap.
const uint32_t k_min_sector = smss__seg_meta_len;

}  // namespace

const smss_dev *smss__dev_view(const smss_dev *dev) { return dev != nullptr ? dev : &g_no_dev; }
const smss__work_cluster *smss__pwc_view(const smss__work_cluster *pwc) { return pwc != nullptr ? pwc : &g_no_pwc; }
const smss__cache *smss__cache_view(const smss__cache *cache) { return cache != nullptr ? cache : &g_no_cache; }
const smss__reader *smss__reader_view(const smss__reader *reader) {
  return reader != nullptr ? reader : &g_no_reader;
}

const void *smss__refer_pdata(const smss_seg_info *seg) {
  uint32_t v = 0;
  memcpy(&v, seg->refer, sizeof(v));
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(v));
}

bool smss__magic_is(const char magic[4], const char *want) { return memcmp(magic, want, 4) == 0; }

uint32_t smss__magic_word(const char magic[4]) {
  uint32_t v = 0;
  memcpy(&v, magic, sizeof(v));
  return v;
}

void *smss__malloc(smss_dev *dev, uint32_t size) {
  void *mem = dev->ctrl.dev_malloc(&dev->ctrl, size);
  if (mem != nullptr) memset(mem, 0, size);
  return mem;
}

void smss__free(smss_dev *dev, void *mem) {
  if (mem != nullptr) dev->ctrl.dev_free(&dev->ctrl, mem);
}

namespace {

// After the device failed on the medium somewhere in [pos, pos + count):
// reads the range again in halves split at sector boundaries, down to the
// single sector, and delivers a sector that still fails as zeros. One worn
// sector then costs only the records in it. Returns false when the device
// went away or ended meanwhile (nothing more is asked of it).
bool read_around(smss_dev *dev, uint64_t pos, uint64_t count, uint8_t *dst, uint32_t *lost) {
  const uint64_t ss = dev->stor_info.sector_size != 0 ? dev->stor_info.sector_size : 512;
  if (pos / ss == (pos + count - 1) / ss) {
    memset(dst, 0, count);
    ++*lost;
    return true;
  }
  uint64_t mid = (pos + count / 2) / ss * ss;
  if (mid <= pos) mid = (pos / ss + 1) * ss;
  const uint64_t part[2][2] = {{pos, mid - pos}, {mid, pos + count - mid}};
  for (const auto &p : part) {
    uint8_t *at = dst + (p[0] - pos);
    if (dev->ctrl.dev_read(&dev->ctrl, p[0], p[1], at) == p[1]) continue;
    if (dev->ctrl.dev_read_fault(&dev->ctrl) == 0 || !read_around(dev, p[0], p[1], at, lost)) return false;
  }
  return true;
}

}  // namespace

uint32_t smss__dev_read(smss_dev *dev, uint64_t pos, uint64_t count, void *dst) {
  const uint32_t r = dev->ctrl.dev_read(&dev->ctrl, pos, count, dst);
  if (r == count || count == 0 || count > UINT32_MAX || dev->ctrl.dev_read_fault == nullptr ||
      dev->ctrl.dev_read_fault(&dev->ctrl) == 0) {
    return r;
  }
  uint32_t lost = 0;
  if (!read_around(dev, pos, count, static_cast<uint8_t *>(dst), &lost)) return r;
  dev->unreadable += lost;
  PX_STAMP(g_px, PX_WARN, k_unit,
           "[%s] warn: smss__dev_read(pos[%I64u], count[%I64u]) %lu sector(s) unreadable, read as zeros %s:%d\r\n", pos,
           count, static_cast<unsigned long>(lost));
  return static_cast<uint32_t>(count);
}

int32_t smss__dev_write(smss_dev *dev, uint64_t pos, uint64_t count, const void *src) {
  if (dev->ctrl.dev_write == nullptr) return smss_err_not_allow_write;
  ++dev->writes;
  return dev->ctrl.dev_write(&dev->ctrl, pos, count, src);
}

uint32_t smss__seg_index_capacity(const smss_dev *dev) {
  const smss_stor_info &si = dev->stor_info;
  return (si.cluster_size - 2 * si.sector_size) / (si.sector_size + 512 + smss__seg_index_len);
}

void smss__cluster_ring_append(smss_dev *dev, smss__work_cluster *pwc) {
  smss__work_cluster *first = dev->clusters.list;
  if (first == nullptr) {
    pwc->in_dev.prev = pwc->in_dev.next = pwc;
    dev->clusters.list = pwc;
  } else {
    pwc->in_dev.next = first;
    pwc->in_dev.prev = first->in_dev.prev;
    first->in_dev.prev->in_dev.next = pwc;
    first->in_dev.prev = pwc;
  }
  ++dev->clusters.counts;
}

void smss__cluster_ring_remove(smss_dev *dev, smss__work_cluster *pwc) {
  if (pwc->in_dev.next == pwc) {
    dev->clusters.list = nullptr;
  } else {
    pwc->in_dev.prev->in_dev.next = pwc->in_dev.next;
    pwc->in_dev.next->in_dev.prev = pwc->in_dev.prev;
    if (dev->clusters.list == pwc) dev->clusters.list = pwc->in_dev.next;
  }
  pwc->in_dev.prev = pwc->in_dev.next = nullptr;
  --dev->clusters.counts;
}

smss__work_cluster *smss__cluster_ring_find(smss_dev *dev, uint32_t cid) {
  smss__work_cluster *pwc = dev->clusters.list;
  for (uint32_t i = 0; pwc != nullptr && i < dev->clusters.counts; ++i, pwc = pwc->in_dev.next) {
    if (pwc->dsc.phy_id == cid) return pwc;
  }
  return nullptr;
}

void smss__worker_ring_append(smss__work_cluster *pwc, smss_hdl *hdl) {
  smss_hdl *first = pwc->workers.list;
  if (first == nullptr) {
    hdl->prev = hdl->next = hdl;
    pwc->workers.list = hdl;
  } else {
    hdl->next = first;
    hdl->prev = first->prev;
    first->prev->next = hdl;
    first->prev = hdl;
  }
  ++pwc->workers.counts;
}

void smss__worker_ring_remove(smss__work_cluster *pwc, smss_hdl *hdl) {
  if (hdl->next == hdl) {
    pwc->workers.list = nullptr;
  } else {
    hdl->prev->next = hdl->next;
    hdl->next->prev = hdl->prev;
    if (pwc->workers.list == hdl) pwc->workers.list = hdl->next;
  }
  hdl->prev = hdl->next = nullptr;
  --pwc->workers.counts;
}

namespace {

// Sector and cluster sizes a scan tries: the sector every card uses, and
// the power-of-two cluster sizes a store may have.
constexpr uint32_t k_scan_sector = 512;
constexpr uint32_t k_scan_cluster_min = 4u << 10;
constexpr uint32_t k_scan_cluster_max = 1u << 30;
// Clusters from 2 on whose heads are looked at for each size.
constexpr uint32_t k_scan_clusters = 16;

// Whether a cluster head of a store with clusters of size bytes lies at pos.
bool head_at(smss_dev *dev, uint64_t pos, uint32_t size) {
  uint8_t buf[smss__head_len];
  smss__rec_head h;
  return smss__dev_read(dev, pos, sizeof(buf), buf) == sizeof(buf) && smss__cluster_head_parse(buf, &h) &&
         memcmp(h.tag, "sulc", 4) == 0 && h.length == size;
}

// The store's header cannot be read: its geometry is found from the cluster
// heads, which carry the cluster size. The first head that parses at a
// size's cluster positions fixes it, a second one confirms it. The cluster
// count is the most the boot cluster can index: a listing stops where the
// device ends. Nothing is ever written to such a store.
bool stor_scan(smss_dev *dev) {
  smss_stor_info &si = dev->stor_info;
  for (uint64_t size = k_scan_cluster_min; size <= k_scan_cluster_max; size *= 2) {
    uint32_t found = 0;
    for (uint32_t cid = 2; cid < 2 + k_scan_clusters && found < 2; ++cid) {
      if (head_at(dev, cid * size, static_cast<uint32_t>(size))) ++found;
    }
    if (found < 2) continue;
    si.sector_size = k_scan_sector;
    si.cluster_size = static_cast<uint32_t>(size);
    si.total_cluster_num = static_cast<uint32_t>(size / k_scan_sector);
    si.total_stor_size = size * si.total_cluster_num;
    dev->scanned = 1;
    dev->ctrl.dev_write = nullptr;
    PX_STAMP(g_px, PX_WARN, k_unit,
             "[%s] warn: smss__stor_check() store header unreadable; clusters of %lu bytes found by scanning; the "
             "card is read only %s:%d\r\n",
             static_cast<unsigned long>(size));
    return true;
  }
  return false;
}

}  // namespace

int32_t smss__stor_check(smss_dev *dev) {
  smss_stor_info &si = dev->stor_info;
  smss__stor_meta meta;
  int32_t ret = smss__boot_cluster_head_read(dev, 0, &meta);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__stor_check(" SMSS__DEV_FMT("pstor_dev") ") read boot cluster[0] fail[%d] %s:%d\r\n",
             SMSS__DEV_ARGS(dev), static_cast<int>(ret));
    if (stor_scan(dev)) {
      si.state = 0;
      return smss_err_ok;
    }
    si.state = 1;
    return ret;
  }
  si.sector_size = meta.sector_size;
  si.cluster_size = meta.cluster_size;
  si.total_cluster_num = meta.total_cluster_num;
  si.total_stor_size = meta.total_stor_size;
  // Besides the sector multiple, a cluster must hold its meta and stat
  // sectors and one index entry, and a sector the largest record: every
  // position the reader computes, and every repair it writes, then stays
  // inside its own cluster and sector.
  if (si.sector_size < k_min_sector || si.cluster_size == 0 || si.cluster_size % si.sector_size != 0 ||
      si.cluster_size < 2 * static_cast<uint64_t>(si.sector_size) + smss__seg_index_len) {
    si.state = 1;
    PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: smss__stor_check(" SMSS__DEV_FMT("pstor_dev") ") invalid cluster size %s:%d\r\n",
             SMSS__DEV_ARGS(dev));
    return smss_err_invalid_cluster_size;
  }
  // The info entries of all clusters, one per sector, must lie inside the
  // boot cluster, or repairing one would overwrite another cluster.
  if (static_cast<uint64_t>(si.cluster_size) * si.total_cluster_num > si.total_stor_size ||
      static_cast<uint64_t>(si.total_cluster_num) * si.sector_size > si.cluster_size) {
    si.state = 1;
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__stor_check(" SMSS__DEV_FMT("pstor_dev") ") store size mismatch with cluster number %s:%d\r\n",
             SMSS__DEV_ARGS(dev));
    return smss_err_invalid_partion_info;
  }
  si.state = 0;
  return smss_err_ok;
}

int32_t smss__stor_open(smss_dev *dev) {
  smss_stor_info &si = dev->stor_info;
  int32_t ret = smss__stor_check(dev);
  if (si.state != 0) {
    if (ret == smss_err_read_fail) return ret;
    dev->err_code = smss_err_ok;
    return smss_err_ok;
  }
  if (dev->ctrl.cluster_cache_num != 0 && dev->cluster_cache == nullptr && si.total_cluster_num > 2) {
    uint32_t n = dev->ctrl.cluster_cache_num;
    if (n > si.total_cluster_num - 2) n = si.total_cluster_num - 2;
    // n x sector_size lies inside the boot cluster (checked), so it fits.
    uint32_t len = n * si.sector_size;
    uint64_t pos = 2 * static_cast<uint64_t>(si.sector_size);
    dev->cluster_cache = smss__cache_create(dev, 2, len, pos);
    if (dev->cluster_cache == nullptr) {
      PX_STAMP(g_px, PX_ERR, k_unit,
               "[%s] err: smss__stor_open(" SMSS__DEV_FMT("ctrl") ") create cluster-info cache fail, len[%lu], pos[%llu] %s:%d\r\n",
               SMSS__DEV_ARGS(dev), static_cast<unsigned long>(len), static_cast<unsigned long long>(pos));
    }
  }
  si.free_cluster_num = 0;
  si.exception_cluster_num = 0;
  si.total_data_size = 0;
  si.last_update_time = 0;
  dev->survey = {};
  uint32_t run = 0;
  uint32_t loaded = 0;
  uint32_t cid = 2;
  for (; cid < si.total_cluster_num && !dev->survey.stopped; ++cid) {
    if (smss__cluster_visit(dev, cid, smss__stor_stat_update, &run) == smss_err_ok) ++loaded;
  }
  if (dev->scanned != 0 && dev->survey.stopped) {
    // A scanned store's cluster count is a bound: the run of clusters that
    // could not be read is where the device ends, not damage.
    si.total_cluster_num = cid - run;
    si.total_stor_size = static_cast<uint64_t>(si.total_cluster_num) * si.cluster_size;
    dev->survey.skipped -= run;
    dev->survey.stopped = 0;
  }
  // Heads found by a scan with no recording behind them (a format that
  // stopped before its boot cluster) are no store.
  if (dev->scanned != 0 && loaded == si.free_cluster_num + si.exception_cluster_num) {
    PX_STAMP(g_px, PX_ERR, k_unit, "[%s] err: smss__stor_open() the scanned clusters hold no recording %s:%d\r\n");
    si.state = 1;
  }
  return smss_err_ok;
}

smss__work_cluster *smss__cluster_pass_get(smss_dev *dev, uint32_t cid, smss_pass_report *rep, uint32_t *run) {
  const uint64_t writes = dev->writes;
  smss__work_cluster *pwc = smss__work_cluster_get(dev, cid);
  if (pwc == nullptr) {
    if (rep->skipped < smss_report_kept) {
      rep->skipped_cid[rep->skipped] = cid;
      rep->skipped_err[rep->skipped] = dev->err_code;
    }
    ++rep->skipped;
    // A store meta claiming more clusters than the device holds would
    // otherwise cost a failed load, and its messages, per claimed cluster.
    if (++*run >= smss_skip_run) rep->stopped = 1;
    return nullptr;
  }
  *run = 0;
  if (dev->writes != writes) {
    if (rep->repaired < smss_report_kept) rep->repaired_cid[rep->repaired] = cid;
    ++rep->repaired;
  }
  return pwc;
}

void smss__stor_stat_update(smss_dev *dev, smss_cluster_desc *pdsc) {
  smss_stor_info &si = dev->stor_info;
  if (pdsc->state == smss__state_free) {
    ++si.free_cluster_num;
  } else if (pdsc->state != smss__state_busy) {
    ++si.exception_cluster_num;
  }
  if (static_cast<uint64_t>(si.free_cluster_num) + si.exception_cluster_num >= si.total_cluster_num) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__stor_stat_update(" SMSS__DEV_FMT("pstor_dev") ", pdsc[%p{" SMSS__DSC_FMT "}])  "
             "Cluster num err, curent cid[%d], total cluster[%lu], free_cluster_num[%lu], exception_cluster_num[%lu] %s:%d\r\n",
             SMSS__DEV_ARGS(dev), static_cast<const void *>(pdsc), SMSS__DSC_ARGS(pdsc), static_cast<int>(pdsc->phy_id),
             static_cast<unsigned long>(si.total_cluster_num), static_cast<unsigned long>(si.free_cluster_num),
             static_cast<unsigned long>(si.exception_cluster_num));
  }
  si.total_data_size += pdsc->data_size;
  if (pdsc->last_seg_time > si.last_update_time) si.last_update_time = pdsc->last_seg_time;
}

void smss__work_cluster_free(smss_dev *dev, smss__work_cluster *pwc) {
  smss__free(dev, pwc->seg_index_cache_w.head);
  smss__free(dev, pwc);
}

// A context fresh from the card: no workers, no pending entries.
static smss__work_cluster *work_cluster_load(smss_dev *dev, uint32_t cid) {
  smss__work_cluster *pwc = static_cast<smss__work_cluster *>(smss__malloc(dev, sizeof(smss__work_cluster)));
  if (pwc == nullptr) {
    dev->err_code = smss_err_malloc_fail;
    return nullptr;
  }
  pwc->dsc.phy_id = cid;
  int32_t ret = smss__cluster_info_index(dev, pwc);
  if (ret != smss_err_ok) {
    smss__work_cluster_free(dev, pwc);
    dev->err_code = ret;
    return nullptr;
  }
  pwc->workers = {};
  pwc->seg_index_cache_w = {};
  return pwc;
}

smss__work_cluster *smss__work_cluster_get(smss_dev *dev, uint32_t cid) {
  if (cid < 2 || cid >= dev->stor_info.total_cluster_num) {
    dev->err_code = smss_err_invalid_cluster_id;
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__worker_create(" SMSS__DEV_FMT("pstor_dev") ", " SMSS__PWC_FMT ", cid[%lu]) Invalid cid[%lu] %s:%d\r\n",
             SMSS__DEV_ARGS(dev), SMSS__PWC_ARGS(static_cast<const smss__work_cluster *>(nullptr)),
             static_cast<unsigned long>(cid), static_cast<unsigned long>(cid));
    return nullptr;
  }
  smss__work_cluster *pwc = smss__cluster_ring_find(dev, cid);
  if (pwc != nullptr) return pwc;
  pwc = work_cluster_load(dev, cid);
  if (pwc == nullptr) return nullptr;
  pwc->waiting_flush = 0;
  smss__cluster_ring_append(dev, pwc);
  return pwc;
}

smss_hdl *smss__stor_cluster_open(smss_dev *dev, uint32_t cid, int32_t opt) {
#define SOPEN_FMT "[%s] err: smss__stor_cluster_open(" SMSS__DEV_FMT("pstor_dev") ", cid[%ld], opt[%ld]) "
#define SOPEN_ARGS SMSS__DEV_ARGS(dev), static_cast<long>(cid), static_cast<long>(opt)
  smss__work_cluster *pwc = smss__cluster_ring_find(dev, cid);
  if (pwc == nullptr) {
    pwc = work_cluster_load(dev, cid);
    if (pwc != nullptr && pwc->dsc.state == smss__state_free) {
      // A free cluster was loaded cleanly: not an error, just nothing to open.
      smss__work_cluster_free(dev, pwc);
      pwc = nullptr;
      dev->err_code = smss_err_ok;
    }
    if (pwc == nullptr) {
      PX_STAMP(g_px, PX_ERR, k_unit, SOPEN_FMT "forbid to open worker on free cluster [%lu], try alloc. %s:%d\r\n",
               SOPEN_ARGS, static_cast<unsigned long>(cid));
      return nullptr;
    }
    smss__cluster_ring_append(dev, pwc);
  }
  smss_hdl *hdl = smss__worker_create(dev, pwc, opt);
  if (hdl == nullptr) {
    smss__cluster_try_close(dev, pwc);
    PX_STAMP(g_px, PX_ERR, k_unit, SOPEN_FMT "create worker on cid[%lu] with opt[%d] fail[%d], %s:%d\r\n", SOPEN_ARGS,
             static_cast<unsigned long>(cid), static_cast<int>(opt), static_cast<int>(dev->err_code));
  }
#undef SOPEN_FMT
#undef SOPEN_ARGS
  return hdl;
}

smss_hdl *smss__worker_create(smss_dev *dev, smss__work_cluster *pwc, int32_t opt) {
  if (opt == 'r') return smss__reader_open(dev, pwc);
  if (opt == 'w') return smss__writer_open(dev, pwc);
  dev->err_code = smss_err_invalid_opt;
  PX_STAMP(g_px, PX_ERR, k_unit,
           "[%s] err: smss__worker_create(" SMSS__DEV_FMT("pstor_dev") ", " SMSS__PWC_FMT ", opt[%lu]) invalid opt[%ld] %s:%d\r\n",
           SMSS__DEV_ARGS(dev), SMSS__PWC_ARGS(pwc), static_cast<unsigned long>(opt), static_cast<long>(opt));
  return nullptr;
}

int32_t smss__worker_close(smss_dev *dev, smss_hdl *hdl) {
  int32_t ret = smss_err_ok;
  if (smss__magic_is(hdl->magic, "writ")) {
    smss__writer *writer = reinterpret_cast<smss__writer *>(hdl);
    smss__work_cluster *pwc = writer->pwc;
    ret = smss__seg_write_complete(dev, writer);
    smss__worker_ring_remove(pwc, hdl);
    --pwc->workers.writers;
  } else {
    smss__reader *reader = reinterpret_cast<smss__reader *>(hdl);
    smss__work_cluster *pwc = reader->pwc;
    if (reader->pcache != nullptr) smss__cache_destroy(dev, reader->pcache);
    smss__worker_ring_remove(pwc, hdl);
    --pwc->workers.readers;
  }
  memset(hdl->magic, 0, sizeof(hdl->magic));
  smss__free(dev, hdl);
  return ret;
}

int32_t smss__cluster_try_close(smss_dev *dev, smss__work_cluster *pwc) {
  if (pwc->workers.readers != 0 || pwc->workers.writers != 0) return smss_err_ok;
  int32_t ret = smss__cluster_flush(dev, pwc);
  if (ret != smss_err_ok) {
    PX_STAMP(g_px, PX_ERR, k_unit,
             "[%s] err: smss__cluster_try_close(" SMSS__DEV_FMT("pstor_dev") ", " SMSS__PWC_FMT ") close cluster[%lu] fail[%d] %s:%d\r\n",
             SMSS__DEV_ARGS(dev), SMSS__PWC_ARGS(pwc), static_cast<unsigned long>(pwc->dsc.phy_id), static_cast<int>(ret));
  }
  smss__cluster_ring_remove(dev, pwc);
  smss__work_cluster_free(dev, pwc);
  return ret;
}
