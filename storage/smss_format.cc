// Lays down an empty store: boot cluster, info entries, free data clusters.
#include <cstring>

#include "core/printf_ex.h"
#include "storage/smss_internal.h"
#include "storage/smss_writer.h"

// Validates the requested geometry, then writes the initial records of each free cluster from
// number 2 up, and the boot cluster after them. Each record is filled as a struct, turned into
// bytes by a builder that also stores its checksum, and sent through put() to the caller's
// dev_write. A free cluster's summary is written twice: in its own second sector and in the boot
// cluster at cid x sector_size. The first failing write ends the format and its code goes back to
// the caller; clusters already written stay as they are.
PRINTF_EX_MODULE(g_px, "lib.mlib.msmss.smss_format");

namespace {

// A free cluster belongs to nobody: its owner bytes are all set, as the
// reader writes them for a cluster it could not identify.
void free_owner(smss_owner_info *owner) { memset(owner->id, 0xFF, sizeof owner->id); }

// tag is exactly four bytes, copied without a terminator. The crc can stay 0 because the builders
// ignore it and compute their own.
void rec_head(smss__rec_head *h, const char *tag, uint32_t length) {
  memcpy(h->tag, tag, 4);
  h->length = length;
  h->crc = 0;
}

// Built only after the geometry checks pass, so the helpers divide the space without checking
// again.
struct format_job {
  smss_ctrl *ctrl;
  uint32_t sector_size;
  uint32_t cluster_size;
  uint32_t total_cluster_num;
  uint64_t total_size;
};

int32_t put(const format_job &job, uint64_t pos, const uint8_t *rec, uint32_t len) {
  int32_t ret = job.ctrl->dev_write(job.ctrl, pos, len, rec);
  if (ret != 0) {
    PX_STAMP(g_px, PX_ERR, "smss_format",
             "[%s] err: smss_format(ctrl[%p], total_size[%I64u], sector_size[%lu], cluster_size[%lu]) "
             "write [%lu] bytes at pos[%I64u] fail[%d]. %s:%d\r\n",
             static_cast<void *>(job.ctrl), job.total_size, static_cast<unsigned long>(job.sector_size),
             static_cast<unsigned long>(job.cluster_size), static_cast<unsigned long>(len),
             static_cast<uint64_t>(pos), static_cast<int>(ret));
  }
  return ret;
}

int32_t boot_cluster_write(const format_job &job) {
  // Sized for the longest of the three records built in it: 12, 28 and 36 bytes.
  uint8_t buf[smss__stor_meta_len];
  smss__rec_head head;
  rec_head(&head, "toob", job.cluster_size);
  smss__cluster_head_build(&head, buf);
  int32_t ret = put(job, 0, buf, smss__head_len);
  if (ret != 0) return ret;

  smss__cluster_meta meta{};
  rec_head(&meta.h, "emlc", job.sector_size - smss__head_len);
  meta.state = smss__state_busy;
  meta.segment_NO = 0;
  smss__cluster_meta_build(&meta, buf);
  ret = put(job, smss__head_len, buf, smss__cluster_meta_len);
  if (ret != 0) return ret;

  // The meta's length puts the store meta at the start of sector 1.
  smss__stor_meta stor{};
  rec_head(&stor.h, "rots", job.sector_size);
  stor.sector_size = job.sector_size;
  stor.cluster_size = job.cluster_size;
  stor.total_cluster_num = job.total_cluster_num;
  stor.total_stor_size = job.total_size;
  smss__stor_meta_build(&stor, buf);
  return put(job, job.sector_size, buf, smss__stor_meta_len);
}

int32_t free_cluster_write(const format_job &job, uint32_t cid) {
  // Widened before multiplying, since a store may exceed 32 bits: cluster 2048 of 2 MiB starts at
  // 4 GiB.
  const uint64_t base = static_cast<uint64_t>(cid) * job.cluster_size;
  // The first sector holds head and meta, the second the stat. With 512-byte sectors and 4096-byte
  // clusters this gives 3072, so the first free byte is 4096 - 0 x 44 - 3072 = 1024.
  const uint32_t free_sz = job.cluster_size - 2 * job.sector_size;
  uint8_t buf[smss__cluster_info_len];

  smss__rec_head head;
  rec_head(&head, "sulc", job.cluster_size);
  smss__cluster_head_build(&head, buf);
  int32_t ret = put(job, base, buf, smss__head_len);
  if (ret != 0) return ret;

  smss__cluster_meta meta{};
  rec_head(&meta.h, "emlc", job.sector_size - smss__head_len);
  meta.state = smss__state_free;
  meta.segment_NO = smss__seg_no_empty;
  free_owner(&meta.owner_info);
  smss__cluster_meta_build(&meta, buf);
  ret = put(job, base + smss__head_len, buf, smss__cluster_meta_len);
  if (ret != 0) return ret;

  smss__cluster_stat stat{};
  rec_head(&stat.h, "tats", job.sector_size);
  stat.segment_NO = smss__seg_no_empty;
  stat.free_sz = free_sz;
  smss__cluster_stat_build(&stat, buf);
  ret = put(job, base + job.sector_size, buf, smss__cluster_stat_len);
  if (ret != 0) return ret;

  // Must agree with the meta and stat above. The fields left zero describe a cluster with no
  // segments, no data and no times.
  smss__cluster_info info{};
  rec_head(&info.h, "fnic", job.sector_size);
  free_owner(&info.owner_info);
  info.state = smss__state_free;
  info.segment_NO = smss__seg_no_empty;
  info.free_sz = free_sz;
  smss__cluster_info_build(&info, buf);
  return put(job, static_cast<uint64_t>(cid) * job.sector_size, buf, smss__cluster_info_len);
}

}  // namespace

int32_t smss_format(smss_ctrl *ctrl, uint64_t total_size, uint32_t sector_size, uint32_t cluster_size) {
  if (ctrl == nullptr || ctrl->dev_write == nullptr) {
    PX_STAMP(g_px, PX_ERR, "smss_format", "[%s] err: smss_format(ctrl[%p]) invalid pointer. %s:%d\r\n",
             static_cast<void *>(ctrl));
    return smss_err_invalid_pointer;
  }
  // A zero cluster_size yields 0 clusters, which the minimum below refuses. A partial cluster at
  // the end is dropped: 20000 bytes in 4096-byte clusters give 4.
  const uint64_t clusters = cluster_size == 0 ? 0 : total_size / cluster_size;
  // The upper limit keeps every info entry inside the boot cluster: 4096 / 512 allows 8 clusters,
  // the last entry at 7 x 512 = 3584. The minimum of 3 leaves at least one data cluster.
  if (sector_size == 0 || sector_size % 512 != 0 || cluster_size % sector_size != 0 ||
      cluster_size / sector_size < 8 || clusters < 3 || clusters > cluster_size / sector_size) {
    PX_STAMP(g_px, PX_ERR, "smss_format",
             "[%s] err: smss_format(ctrl[%p], total_size[%I64u], sector_size[%lu], cluster_size[%lu]) "
             "invalid format param. %s:%d\r\n",
             static_cast<void *>(ctrl), total_size, static_cast<unsigned long>(sector_size),
             static_cast<unsigned long>(cluster_size));
    return smss_err_invalid_format_param;
  }
  // The narrowing loses nothing, as the count is at most cluster_size / sector_size.
  const format_job job{ctrl, sector_size, cluster_size, static_cast<uint32_t>(clusters), total_size};
  // The boot cluster goes last: until it is on the card, no reader takes the
  // half-formatted area for a store.
  for (uint32_t cid = 2; cid < job.total_cluster_num; ++cid) {
    int32_t ret = free_cluster_write(job, cid);
    if (ret != 0) return ret;
  }
  return boot_cluster_write(job);
}
