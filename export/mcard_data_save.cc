// The recording export of one mounted camera: its clusters and segments in
// order, each segment's records into MP4 files split at gaps and at the
// job's length.
#include "core/printf_ex.h"
#include "export/mcard_internal.h"
#include "export/mcard_progress.h"
#include "export/mcard_serial.h"
#include "export/mcard_walk.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

constexpr uint64_t kMaxGapMs = 30000;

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

  mcard_vfile vfile{};
  vfile.new_file = 1;
  vfile.out = mod->out;
  vfile.fmt = args.fmt;
  vfile.serial = &mod->target_sn;
  const uint64_t split = args.split_min != 0 ? args.split_min : MCARD_SPLIT_MINUTES;

  mcard_progress progress{};
  mcard_progress_get(&progress);
  uint32_t segments_total = 0;
  uint64_t bytes_total = 0;
  card_totals(mnode, &segments_total, &bytes_total);
  uint32_t segments_done = progress.segments_done;
  uint64_t bytes_done = progress.bytes_done;

  const uint32_t last = static_cast<uint32_t>(args.cid_e) < count - 1 ? static_cast<uint32_t>(args.cid_e) : count - 1;
  bool first_segment = true;
  for (uint32_t cid = static_cast<uint32_t>(args.cid_s); cid <= last; ++cid) {
    const smss_cluster_desc *desc = cam->cls1.items[cid];
    vfile.cid = static_cast<int32_t>(cid);
    vfile.owner_field = mcard__cls_key(desc);
    smss_hdl *reader = smss_cluster_open(mnode->stor, desc->phy_id, 'r');
    if (reader == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) failed when mcard_cluster_open() %s:%d\r\n",
               static_cast<void *>(mnode));
      mcard_file_destroy(&vfile);
      mcard__progress_segments_failed(desc->seg_cnt);
      vfile.out->result->segments_unreadable += desc->seg_cnt;
      continue;
    }
    const uint32_t first_sid = cid == static_cast<uint32_t>(args.cid_s) && args.sid_s > 0 ? static_cast<uint32_t>(args.sid_s) : 0;
    for (uint32_t sid = first_sid; sid < desc->seg_cnt; ++sid) {
      if (mcard_cancel_level() != MCARD_CANCEL_NONE) {
        // Stopped: the file so far is finished and named as at any close.
        smss_cluster_close(mnode->stor, reader);
        mcard_file_destroy(&vfile);
        return 0;
      }
      vfile.sid = static_cast<int32_t>(sid);
      if (smss_segment_direct_seek(mnode->stor, reader, sid, &vfile.seg) != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard__data_save(mnode:%p) failed when smss_segment_direct_seek(), cid(%d) sid(%d) %s:%d\r\n",
                 static_cast<void *>(mnode), static_cast<int>(cid), static_cast<int>(sid));
        mcard_file_destroy(&vfile);
        mcard__progress_segments_failed(1);
        ++vfile.out->result->segments_unreadable;
        continue;
      }
      // The seek lands on the first readable segment at or after sid; going
      // on from the one reached exports none twice.
      if (vfile.seg.sid > sid) sid = vfile.seg.sid;
      vfile.sid = static_cast<int32_t>(sid);
      if (!first_segment && vfile.seg.start_time - vfile.seg_prev.end_time > kMaxGapMs) mcard_file_destroy(&vfile);
      first_segment = false;
      vfile.seg_prev = vfile.seg;

      if (mcard__segment_save(&vfile, mnode->stor, reader, mod->seg_buf, MCARD_BUF_SIZE) == 1) {
        vfile.duration += vfile.seg.end_time - vfile.seg.start_time;
        vfile.minutes = vfile.duration / 60000;
      } else {
        mcard__progress_segments_failed(1);
      }
      if (mcard__out_full(vfile.out)) {
        // Nothing after a full disk can be written.
        smss_cluster_close(mnode->stor, reader);
        mcard_file_destroy(&vfile);
        return -1;
      }
      bytes_done += vfile.seg.data_len;
      mcard__progress_segments(++segments_done, segments_total);
      mcard__progress_bytes(bytes_done < bytes_total ? bytes_done : bytes_total, bytes_total);

      if (cid == static_cast<uint32_t>(args.cid_e) && sid >= static_cast<uint32_t>(args.sid_e)) {
        smss_cluster_close(mnode->stor, reader);
        mcard_file_destroy(&vfile);
        return 0;
      }
      if (vfile.minutes >= split) mcard_file_destroy(&vfile);
    }
    if (smss_cluster_close(mnode->stor, reader) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(mnode:%p) failed when smss_cluster_close() %s:%d\r\n",
               static_cast<void *>(mnode));
    }
  }
  mcard_file_destroy(&vfile);
  return 0;
}
