// The recording export of one mounted camera: its clusters and segments in
// order, each segment's records into MP4 files split at gaps and at the
// job's length.
#include <string>

#include "core/printf_ex.h"
#include "export/mcard_internal.h"
#include "export/mcard_out.h"
#include "export/mcard_progress.h"
#include "export/mcard_serial.h"
#include "export/mcard_walk.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The snapshot of a segment the camera marked, from its first record.
struct snapshot_taker {
  mcard_out *out;
  const std::string &serial;
  const smss_seg_info *seg;  // the segment being walked
};

int take_snapshot(void *ctx, const mcard_sample &s) {
  const auto *t = static_cast<const snapshot_taker *>(ctx);
  if ((t->seg->trigger & 0x08) == 0) return 0;
  const int rc = mcard_data_save_snapshot(t->out, t->serial, t->seg->start_time, s);
  if (rc == 0) return 0;
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(sid:%u) failed when mcard_data_save_snapshot() %s:%d\n",
           t->seg->sid);
  if (rc == -1) ++t->out->result->snapshots_failed;
  mcard__progress_snapshot_failed();
  return mcard__out_full(t->out) ? -1 : 0;
}

// Progress runs over all recordings of the card, so that it keeps going up
// from one camera to the next.
void card_totals(const mcard_mnode *mnode, uint32_t *segments, uint64_t *bytes) {
  *segments = 0;
  *bytes = 0;
  for (uint32_t i = 0; i < mnode->cls_cnt; ++i) {
    if (mcard__cls_type(&mnode->cls_arr[i]) != 1) continue;
    *segments += mnode->cls_arr[i].seg_cnt;
    *bytes += mnode->cls_arr[i].data_size;
  }
}

}  // namespace

int mcard__data_save(mcard_mnode *mnode) {
  mcard_mod *mod = mnode->mod;
  const mcard_job_args &args = mnode->args;
  mcard_sn_node *cam = mod != nullptr && mod->out != nullptr ? mcard_sn_find(mnode, &mod->target_sn) : nullptr;
  const uint32_t count = cam != nullptr ? cam->cls1.count : 0;
  if (args.cid_s < 0 || static_cast<uint32_t>(args.cid_s) >= count) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) error param. %s:%d\r\n",
             static_cast<void *>(mnode));
    return -1;
  }

  mcard_recording rec;
  mcard_rec_init(&rec, mod->out, std::string(mod->target_sn.data, mod->target_sn.len), args.split_min);
  snapshot_taker snap{mod->out, rec.serial, &rec.seg};

  mcard_progress progress{};
  mcard_progress_get(&progress);
  uint32_t segments_total = 0;
  uint64_t bytes_total = 0;
  card_totals(mnode, &segments_total, &bytes_total);
  uint32_t segments_done = progress.segments_done;
  uint64_t bytes_done = progress.bytes_done;
  mcard_result *result = mod->out->result;

  const uint32_t last = static_cast<uint32_t>(args.cid_e) < count - 1 ? static_cast<uint32_t>(args.cid_e) : count - 1;
  for (uint32_t cid = static_cast<uint32_t>(args.cid_s); cid <= last; ++cid) {
    const smss_cluster_desc *desc = cam->cls1.items[cid];
    smss_hdl *reader = smss_cluster_open(mnode->stor, desc->phy_id, 'r');
    if (reader == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d) failed when mcard_cluster_open() %s:%d\n",
               static_cast<int>(cid));
      mcard_rec_finish(&rec);
      mcard__progress_segments_failed(desc->seg_cnt);
      result->segments_unreadable += desc->seg_cnt;
      continue;
    }
    const uint32_t first_sid = cid == static_cast<uint32_t>(args.cid_s) && args.sid_s > 0 ? static_cast<uint32_t>(args.sid_s) : 0;
    for (uint32_t sid = first_sid; sid < desc->seg_cnt; ++sid) {
      if (mcard_cancel_level() != MCARD_CANCEL_NONE) {
        // Stopped: the file so far is finished and named as at any close.
        smss_cluster_close(mnode->stor, reader);
        mcard_rec_finish(&rec);
        return 0;
      }
      smss_seg_info seg{};
      if (smss_segment_direct_seek(mnode->stor, reader, sid, &seg) != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard__data_save() failed when smss_segment_direct_seek(), cid(%d) sid(%d) %s:%d\n",
                 static_cast<int>(cid), static_cast<int>(sid));
        mcard_rec_finish(&rec);
        mcard__progress_segments_failed(1);
        ++result->segments_unreadable;
        continue;
      }
      // The seek lands on the first readable segment at or after sid; going
      // on from the one reached exports none twice.
      if (seg.sid > sid) sid = seg.sid;
      mcard_rec_begin(&rec, seg, mcard__cls_key(desc), static_cast<int32_t>(cid), static_cast<int32_t>(sid));
      const mcard_walk_status status =
          mcard__segment_save(&rec, mnode->stor, reader, mod->seg_buf, MCARD_BUF_SIZE, take_snapshot, &snap);
      if (status == MCARD_WALK_BROKEN) ++result->records_broken;
      if (status == MCARD_WALK_UNREADABLE) ++result->segments_unreadable;
      if (status != MCARD_WALK_DONE) mcard__progress_segments_failed(1);
      mcard_rec_end(&rec, status == MCARD_WALK_DONE);
      if (mcard__out_full(mod->out)) {
        // Nothing after a full disk can be written.
        smss_cluster_close(mnode->stor, reader);
        mcard_rec_finish(&rec);
        return -1;
      }
      bytes_done += seg.data_len;
      mcard__progress_segments(++segments_done, segments_total);
      mcard__progress_bytes(bytes_done < bytes_total ? bytes_done : bytes_total, bytes_total);

      if (cid == static_cast<uint32_t>(args.cid_e) && sid >= static_cast<uint32_t>(args.sid_e)) {
        smss_cluster_close(mnode->stor, reader);
        mcard_rec_finish(&rec);
        return 0;
      }
    }
    if (smss_cluster_close(mnode->stor, reader) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d) failed when smss_cluster_close() %s:%d\n",
               static_cast<int>(cid));
    }
  }
  mcard_rec_finish(&rec);
  return 0;
}
