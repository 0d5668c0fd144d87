// The recording export of one mounted camera: its clusters and segments in
// order, each segment's records into MP4 files split at gaps and at the
// job's length.
#include <algorithm>
#include <string>

#include "core/printf_ex.h"
#include "export/engine/mcard_feed.h"
#include "export/engine/mcard_internal.h"
#include "export/engine/mcard_out.h"
#include "export/engine/mcard_progress.h"
#include "export/select/mcard_plan.h"
#include "export/engine/mcard_serial.h"
#include "export/engine/mcard_snapshot.h"
#include "export/engine/mcard_walk.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The snapshot of a segment the camera marked, from its first picture a
// decoder can start from, wherever its sound records fall.
struct snapshot_taker {
  mcard_out *out;
  const std::string &serial;
  const mcard_recording *rec;  // its segment being walked
  bool due = false;            // the segment is marked and its snapshot not yet made or tried
};

int take_snapshot(void *ctx, const mcard_sample &s) {
  auto *t = static_cast<snapshot_taker *>(ctx);
  if (!t->due) return 0;
  if (!mcard_sample_is_idr_with_sets(s)) return 1;
  t->due = false;
  // A clip hands over only the pictures of the asked seconds.
  if (t->rec->clip && (s.time_stamp < t->rec->clip_from || s.time_stamp >= t->rec->clip_to)) return 0;
  const smss_seg_info &seg = t->rec->seg;
  const mcard_seg_key key{t->rec->cluster, seg.sid, seg.start_time};
  if (t->out->job != nullptr && t->out->job->new_only) {
    // A sync writes the video of a segment again when its file was not
    // finished, but not a snapshot of it that was.
    std::string why;
    const int found = mcard_record_has_segment(t->out->record, t->out->card, t->serial, MCARD_KIND_SNAPSHOT, key, &why);
    if (found == 1) return 0;
    if (found < 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(sid:%u) %s %s:%d\n", seg.sid, why.c_str());
    }
  }
  // Made beside the copy; saved between segments, in the order taken.
  mcard_snapshot_hand(t->out, t->serial, seg.start_time, s, key);
  return mcard__out_full(t->out) ? -1 : 0;
}

// The marked segment that just ended gave no picture to start from.
void snapshot_not_found(snapshot_taker *t) {
  if (!t->due) return;
  t->due = false;
  const smss_seg_info &seg = t->rec->seg;
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(sid:%u) no key frame with SPS and PPS for the snapshot %s:%d\n",
           seg.sid);
  mcard_snapshot_missing(t->out, t->serial, seg.start_time, mcard_seg_key{t->rec->cluster, seg.sid, seg.start_time});
}

// Progress runs over all recordings of the card, so that it keeps going up
// from one camera to the next; a job that planned its selection first
// gives its own totals.
void card_totals(const mcard_mnode *mnode, uint32_t *segments, uint64_t *bytes) {
  const mcard_mod *mod = mnode->mod;
  if (mod->planned) {
    *segments = mod->planned_segments;
    *bytes = mod->planned_bytes;
    return;
  }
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
  rec.tracks.clock = args.no_clock == 0;
  if (mod->out->job != nullptr && mod->out->job->clip && mod->sel != nullptr) {
    mcard_rec_clip(&rec, mod->sel->from_ms, mod->sel->to_ms);
  }
  snapshot_taker snap{mod->out, rec.serial, &rec};

  uint32_t segments_total = 0;
  uint64_t bytes_total = 0;
  card_totals(mnode, &segments_total, &bytes_total);
  // The job's running counts, kept over all of the card's cameras.
  mcard_result *result = mod->out->result;
  mcard_job_progress &progress = *mod->out->progress;
  uint32_t &segments_done = result->segments_done;
  uint64_t &bytes_done = result->bytes_done;

  mcard_camera_plan plan;
  mcard__plan_camera(mnode, cam, args, mod->sel, &plan);
  mcard_rec_plan(&rec, mcard__plan_segments(plan));
  mcard_feed *feed = mcard_feed_start(mnode, cam, &plan);
  if (feed == nullptr) return -1;
  mcard_walker walker;
  mcard_walk_status status = MCARD_WALK_DONE;
  bool stopping = false;
  bool first_piece = false;  // the next data begin a segment
  int rc = 0;
  for (mcard_feed_item item = mcard_feed_next(feed); item.kind != MCARD_FEED_FINISHED; item = mcard_feed_next(feed)) {
    if (stopping) {
      // Only the buffers read ahead come back.
      if (item.kind == MCARD_FEED_DATA) mcard_feed_release(feed, item.data);
      continue;
    }
    switch (item.kind) {
      case MCARD_FEED_CLUSTER_FAILED:
        mcard_rec_finish(&rec);
        progress.segments_failed(item.count);
        result->segments_unreadable += item.count;
        break;
      case MCARD_FEED_SEEK_FAILED:
        mcard_rec_finish(&rec);
        progress.segments_failed(1);
        ++result->segments_unreadable;
        result->bytes_lost += item.seg.data_len;
        break;
      case MCARD_FEED_SEGMENT:
        if (progress.cancel_level() == MCARD_CANCEL_NOW) {
          // Stopped at once: the file cut short is not kept, so that a
          // later export writes it whole.
          mcard_rec_abandon(&rec);
          stopping = true;
          mcard_feed_stop(feed);
          break;
        }
        if (mcard__out_cancelled(mod->out) && !mcard_rec_continues(&rec, item.seg)) {
          // Stopped: the file being written went on to its planned end (a
          // gap or its split length) and is finished as at any close.
          stopping = true;
          mcard_feed_stop(feed);
          break;
        }
        mcard_snapshot_collect(mod->out);
        mcard_rec_begin(&rec, item.seg, item.cluster, item.owner_field, item.cid, item.sid);
        snap.due = (item.seg.trigger & 0x08) != 0;
        mcard__walk_begin(&walker, &rec, take_snapshot, &snap);
        status = MCARD_WALK_DONE;
        first_piece = true;
        break;
      case MCARD_FEED_DATA:
        if (first_piece) mcard_rates_learn(&rec.rates, item.data, item.len);
        first_piece = false;
        if (status == MCARD_WALK_DONE) {
          mcard_rec_lend(&rec, item.data, item.len);
          status = mcard__walk_piece(&walker, item.data, item.len);
          // The buffer goes back to be read into: what the file holds of it
          // goes out first.
          if (mcard_rec_settle(&rec) != 0 && status == MCARD_WALK_DONE) status = MCARD_WALK_WRITE_FAILED;
        }
        mcard_feed_release(feed, item.data);
        break;
      case MCARD_FEED_END:
        if (item.read_failed && status == MCARD_WALK_DONE) status = MCARD_WALK_UNREADABLE;
        if (status == MCARD_WALK_DONE) status = mcard__walk_end(&walker);
        result->records_broken += walker.ranges_skipped;
        // Sectors read as zeros either broke records (then inside a skipped
        // stretch) or lie in payloads kept as they are: the larger count is
        // the segment's loss.
        result->bytes_lost += std::min<uint64_t>(std::max(walker.bytes_skipped, item.unreadable), item.seg.data_len);
        if (status == MCARD_WALK_UNREADABLE) {
          ++result->segments_unreadable;
          // What the walk had not taken when the reads failed.
          if (item.seg.data_len > walker.offset) result->bytes_lost += item.seg.data_len - walker.offset;
        }
        // A segment whose end was lost is cut short: its file holds what it
        // gave and is closed, as after a failed read.
        if (status != MCARD_WALK_DONE || walker.tail_lost) progress.segments_failed(1);
        // A failed write ended the walk, not the card.
        if (status != MCARD_WALK_WRITE_FAILED) snapshot_not_found(&snap);
        snap.due = false;
        mcard_rec_end(&rec, status == MCARD_WALK_DONE && !walker.tail_lost);
        mcard_snapshot_collect(mod->out);
        bytes_done += item.seg.data_len;
        progress.segments(++segments_done, segments_total);
        progress.bytes(bytes_done < bytes_total ? bytes_done : bytes_total, bytes_total);
        mcard__out_observe(mod->out);
        if (mcard__out_full(mod->out) || mcard_card_removed(mnode)) {
          // Nothing after a full disk can be written, nothing after a
          // removed card read.
          stopping = true;
          rc = -1;
          mcard_feed_stop(feed);
        }
        break;
      case MCARD_FEED_FINISHED:
        break;
    }
  }
  mcard_feed_destroy(feed);
  mcard_rec_finish(&rec);
  // The camera's snapshots are all saved before its export ends.
  mcard_snapshot_collect_all(mod->out);
  if (mcard__out_full(mod->out)) rc = -1;
  return rc;
}
