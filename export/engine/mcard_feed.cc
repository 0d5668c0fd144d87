/*
 * Reads a camera's planned segments on a worker thread and passes them to the export through a
 * queue under one lock. A segment read to its end gives SEGMENT, its DATA pieces and END; a step
 * that fails gives one item instead, and FINISHED comes last even after a stop. Two buffers
 * circulate: the worker fills one, a DATA item lends it to the consumer, and mcard_feed_release
 * returns it, so a consumer that keeps both holds up the reading. The caller takes items until
 * FINISHED and then destroys the feed.
 */
#include "export/engine/mcard_feed.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/printf_ex.h"
#include "export/engine/mcard_internal.h"
#include "export/select/mcard_select.h"
#include "export/engine/mcard_serial.h"
#include "platform/volume.h"

PRINTF_EX_MODULE(g_px, "unknown");

struct mcard_feed {
  mcard_mnode *mnode = nullptr;
  const mcard_sn_node *cam = nullptr;
  const mcard_camera_plan *plan = nullptr;
  uint8_t *own_buffer = nullptr;  // the second buffer of the pool

  std::mutex lock;
  std::condition_variable changed;
  // Has no length limit of its own, but at most two DATA items can wait, since each holds a pool
  // buffer.
  std::deque<mcard_feed_item> items;
  std::vector<uint8_t *> free_buffers;
  std::atomic<bool> stop{false};
  std::thread worker;
};

namespace {

void push(mcard_feed *f, const mcard_feed_item &item) {
  std::lock_guard<std::mutex> hold(f->lock);
  f->items.push_back(item);
  f->changed.notify_all();
}

// A free buffer, waiting for one; null when the feed is stopped meanwhile.
uint8_t *take_buffer(mcard_feed *f) {
  std::unique_lock<std::mutex> hold(f->lock);
  // Null needs both a stop and an empty pool: a buffer that is free is still handed out after a
  // stop.
  f->changed.wait(hold, [f] { return !f->free_buffers.empty() || f->stop.load(); });
  if (f->free_buffers.empty()) return nullptr;
  uint8_t *buf = f->free_buffers.back();
  f->free_buffers.pop_back();
  return buf;
}

void give_buffer(mcard_feed *f, uint8_t *buf) {
  std::lock_guard<std::mutex> hold(f->lock);
  f->free_buffers.push_back(buf);
  f->changed.notify_all();
}

// Reads the selected segment's data in pieces. Returns false when the
// feed was stopped meanwhile.
bool read_segment(mcard_feed *f, smss_hdl *reader, mcard_feed_item item) {
  const smss_dev *stor = f->mnode->stor;
  // The store's count runs on across segments, so its value at the start is subtracted at the end:
  // 10 before and 13 after, in sectors of 512 bytes, make 1536 unreadable bytes.
  const uint64_t worn = stor->unreadable_data;
  for (;;) {
    uint8_t *buf = take_buffer(f);
    if (buf == nullptr) return false;
    uint32_t got = 0;
    const bool failed = smss_segment_read(f->mnode->stor, reader, MCARD_BUF_SIZE, buf, &got) != 0;
    if (failed || got == 0) {
      // No DATA item will carry this buffer, so it goes back here; otherwise the pool would be one
      // short for the next segment.
      give_buffer(f, buf);
      item.kind = MCARD_FEED_END;
      item.read_failed = failed;
      item.unreadable = (stor->unreadable_data - worn) * stor->stor_info.sector_size;
      if (failed) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard__data_save() camera %s, card cluster %u, segment %d of %s: failed when "
                 "smss_segment_read() %s:%d\n",
                 f->plan->serial.c_str(), item.cluster, item.sid, mcard_local_time(item.seg.start_time).c_str());
      }
      push(f, item);
      return true;
    }
    item.kind = MCARD_FEED_DATA;
    item.data = buf;
    item.len = got;
    push(f, item);
  }
}

// Opens the cluster of plan step cid unless it is the one open.
smss_hdl *switch_cluster(mcard_feed *f, smss_hdl *reader, int32_t *open_cid, int32_t cid) {
  // Steps of the same cluster share one open reader. After a failed open the reader is null, so
  // the next step tries again even with the same cid.
  if (reader != nullptr && *open_cid == cid) return reader;
  smss_dev *stor = f->mnode->stor;
  if (reader != nullptr && smss_cluster_close(stor, reader) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d) failed when smss_cluster_close() %s:%d\n",
             static_cast<int>(*open_cid));
  }
  *open_cid = cid;
  reader = smss_cluster_open(stor, f->cam->cls1.items[cid]->phy_id, 'r');
  if (reader == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard",
             "[%s] err: mcard__data_save() camera %s, card cluster %lu: failed when mcard_cluster_open() %s:%d\n",
             f->plan->serial.c_str(), static_cast<unsigned long>(f->cam->cls1.items[cid]->phy_id));
  }
  return reader;
}

void run(mcard_feed *f) {
  smss_dev *stor = f->mnode->stor;
  smss_hdl *reader = nullptr;
  int32_t open_cid = -1;
  const std::vector<mcard_plan_item> &steps = f->plan->items;
  for (size_t i = 0; i < steps.size() && !f->stop; ++i) {
    const mcard_plan_item &step = steps[i];
    mcard_feed_item item{};
    item.cid = step.cid;
    item.sid = static_cast<int32_t>(step.seg.sid);
    item.owner_field = mcard__cls_key(f->cam->cls1.items[step.cid]);
    item.cluster = step.seg.cluster;
    if (step.failed) {
      item.kind = MCARD_FEED_CLUSTER_FAILED;
      item.count = step.lost;
      push(f, item);
      continue;
    }
    reader = switch_cluster(f, reader, &open_cid, step.cid);
    if (reader == nullptr) {
      item.kind = MCARD_FEED_SEEK_FAILED;
      push(f, item);
      continue;
    }
    // The seek lands on the first readable segment at or after sid; one
    // that is not the planned segment was not listed as readable, and a
    // later planned step reads it if it is selected.
    if (smss_segment_direct_seek(stor, reader, step.seg.sid, &item.seg) != 0 || item.seg.sid != step.seg.sid) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard__data_save() camera %s, card cluster %u, segment %d: failed when "
               "smss_segment_direct_seek() %s:%d\n",
               f->plan->serial.c_str(), static_cast<unsigned>(step.seg.cluster), static_cast<int>(step.seg.sid));
      item.kind = MCARD_FEED_SEEK_FAILED;
      // The seek may have filled item.seg with another segment, so the length counted as lost is
      // taken from the plan.
      item.seg.data_len = step.seg.data_len;
      push(f, item);
      continue;
    }
    item.kind = MCARD_FEED_SEGMENT;
    push(f, item);
    // False means stopped: the segment gets no END, but the cluster is still closed and FINISHED
    // still queued below.
    if (!read_segment(f, reader, item)) break;
  }
  if (reader != nullptr && smss_cluster_close(stor, reader) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d) failed when smss_cluster_close() %s:%d\n",
             static_cast<int>(open_cid));
  }
  mcard_feed_item end{};
  end.kind = MCARD_FEED_FINISHED;
  // Queued on every way out of the loop, because the consumer's own loop ends only on this item.
  push(f, end);
}

}  // namespace

mcard_feed *mcard_feed_start(mcard_mnode *mnode, const mcard_sn_node *cam, const mcard_camera_plan *plan) {
  auto *f = new mcard_feed;
  f->mnode = mnode;
  f->cam = cam;
  f->plan = plan;
  f->own_buffer = static_cast<uint8_t *>(os_volume_buffer_alloc(MCARD_BUF_SIZE));
  if (f->own_buffer == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save() failed when malloc(%d) %s:%d\n",
             static_cast<int>(MCARD_BUF_SIZE));
    delete f;
    return nullptr;
  }
  // The first buffer belongs to the module and is not freed with the feed.
  f->free_buffers = {mnode->mod->seg_buf, f->own_buffer};
  // Started last, since the worker may use the plan and the pool at once.
  f->worker = std::thread(run, f);
  return f;
}

mcard_feed_item mcard_feed_next(mcard_feed *f) {
  std::unique_lock<std::mutex> hold(f->lock);
  f->changed.wait(hold, [f] { return !f->items.empty(); });
  mcard_feed_item item = f->items.front();
  f->items.pop_front();
  return item;
}

void mcard_feed_release(mcard_feed *f, uint8_t *data) { give_buffer(f, data); }

void mcard_feed_stop(mcard_feed *f) {
  // Set under the lock, so that a worker between testing its condition and going to sleep cannot
  // miss the wake-up.
  std::lock_guard<std::mutex> hold(f->lock);
  f->stop = true;
  f->changed.notify_all();
}

void mcard_feed_destroy(mcard_feed *f) {
  if (f == nullptr) return;
  // The worker must have ended before the buffer and the feed it uses are freed.
  if (f->worker.joinable()) f->worker.join();
  os_volume_buffer_free(f->own_buffer);
  delete f;
}
