/*
 * Reads the selected segments of a camera on a worker thread and hands them to a consumer as a
 * queue of items. The worker fills one of two buffers, queues it as a data item and waits once
 * both are out, until mcard_feed_release returns one. The consumer calls mcard_feed_next until the
 * MCARD_FEED_FINISHED item. To end early it calls mcard_feed_stop before mcard_feed_destroy, which
 * joins the worker. The node and camera are read without a lock, so they must stay unchanged until
 * then.
 */
#include "export/mcard_feed.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/printf_ex.h"
#include "export/mcard_internal.h"
#include "export/mcard_serial.h"
#include "platform/volume.h"

PRINTF_EX_MODULE(g_px, "unknown");

// The lock guards items and free_buffers. Both sides wait on the one condition, each for its own
// list, and test their list again on waking.
struct mcard_feed {
  mcard_mnode *mnode = nullptr;
  const mcard_sn_node *cam = nullptr;
  uint8_t *own_buffer = nullptr;  // the second buffer of the pool

  std::mutex lock;
  std::condition_variable changed;
  std::deque<mcard_feed_item> items;
  std::vector<uint8_t *> free_buffers;
  std::atomic<bool> stop{false};
  std::thread worker;
};

namespace {

// Items without data take no buffer, so the pool limits only the data pieces in the queue, not its
// length.
void push(mcard_feed *f, const mcard_feed_item &item) {
  std::lock_guard<std::mutex> hold(f->lock);
  f->items.push_back(item);
  f->changed.notify_all();
}

// A free buffer, waiting for one; null when the feed is stopped meanwhile.
uint8_t *take_buffer(mcard_feed *f) {
  std::unique_lock<std::mutex> hold(f->lock);
  f->changed.wait(hold, [f] { return !f->free_buffers.empty() || f->stop.load(); });
  // Still empty after the wait means stopped. A buffer that is free is handed out even after a
  // stop.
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
  for (;;) {
    uint8_t *buf = take_buffer(f);
    if (buf == nullptr) return false;
    uint32_t got = 0;
    const bool failed = smss_segment_read(f->mnode->stor, reader, MCARD_BUF_SIZE, buf, &got) != 0;
    // Zero bytes without an error is the normal end of the segment. Either way the unused buffer
    // goes back to the pool, since only a data item passes one to the consumer.
    if (failed || got == 0) {
      give_buffer(f, buf);
      item.kind = MCARD_FEED_END;
      item.read_failed = failed;
      if (failed) {
        PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d, sid:%d) failed when smss_segment_read() %s:%d\n",
                 item.cid, item.sid);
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

void run(mcard_feed *f) {
  const mcard_job_args &args = f->mnode->args;
  const uint32_t count = f->cam->cls1.count;
  // A negative cid_e turns into a huge unsigned value and so means the last cluster: -1 with a
  // count of 5 gives 4. The count must not be 0 and cid_s must lie below it; neither is checked
  // here.
  const uint32_t last = static_cast<uint32_t>(args.cid_e) < count - 1 ? static_cast<uint32_t>(args.cid_e) : count - 1;
  smss_dev *stor = f->mnode->stor;
  bool done = false;
  for (uint32_t cid = static_cast<uint32_t>(args.cid_s); cid <= last && !done && !f->stop; ++cid) {
    const smss_cluster_desc *desc = f->cam->cls1.items[cid];
    mcard_feed_item item{};
    item.cid = static_cast<int32_t>(cid);
    item.owner_field = mcard__cls_key(desc);
    smss_hdl *reader = smss_cluster_open(stor, desc->phy_id, 'r');
    if (reader == nullptr) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d) failed when mcard_cluster_open() %s:%d\n",
               static_cast<int>(cid));
      item.kind = MCARD_FEED_CLUSTER_FAILED;
      item.count = desc->seg_cnt;
      push(f, item);
      continue;
    }
    const uint32_t first_sid =
        cid == static_cast<uint32_t>(args.cid_s) && args.sid_s > 0 ? static_cast<uint32_t>(args.sid_s) : 0;
    for (uint32_t sid = first_sid; sid < desc->seg_cnt && !done && !f->stop; ++sid) {
      item.sid = static_cast<int32_t>(sid);
      if (smss_segment_direct_seek(stor, reader, sid, &item.seg) != 0) {
        PX_STAMP(g_px, PX_ERR, "mcard",
                 "[%s] err: mcard__data_save() failed when smss_segment_direct_seek(), cid(%d) sid(%d) %s:%d\n",
                 static_cast<int>(cid), static_cast<int>(sid));
        item.kind = MCARD_FEED_SEEK_FAILED;
        push(f, item);
        continue;
      }
      // The seek lands on the first readable segment at or after sid; going
      // on from the one reached exports none twice.
      if (item.seg.sid > sid) sid = item.seg.sid;
      item.sid = static_cast<int32_t>(sid);
      item.kind = MCARD_FEED_SEGMENT;
      push(f, item);
      // Only a stop leads here. The cluster is still closed below, and the outer loop then ends on
      // the same flag.
      if (!read_segment(f, reader, item)) break;
      // Tested with >= because a seek can jump over sid_e: from 6 to 9 with sid_e 7 must end the
      // run too.
      done = cid == static_cast<uint32_t>(args.cid_e) && sid >= static_cast<uint32_t>(args.sid_e);
    }
    if (smss_cluster_close(stor, reader) != 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(cid:%d) failed when smss_cluster_close() %s:%d\n",
               static_cast<int>(cid));
    }
  }
  // Queued after a stop as well, since mcard_feed_next does not watch the flag and would otherwise
  // wait forever.
  mcard_feed_item end{};
  end.kind = MCARD_FEED_FINISHED;
  push(f, end);
}

}  // namespace

mcard_feed *mcard_feed_start(mcard_mnode *mnode, const mcard_sn_node *cam) {
  auto *f = new mcard_feed;
  f->mnode = mnode;
  f->cam = cam;
  f->own_buffer = static_cast<uint8_t *>(os_volume_buffer_alloc(MCARD_BUF_SIZE));
  if (f->own_buffer == nullptr) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save() failed when malloc(%d) %s:%d\n",
             static_cast<int>(MCARD_BUF_SIZE));
    delete f;
    return nullptr;
  }
  // Filled before the thread starts, so no lock is needed. seg_buf is lent by the module and must
  // not be used elsewhere while the feed lives.
  f->free_buffers = {mnode->mod->seg_buf, f->own_buffer};
  f->worker = std::thread(run, f);
  return f;
}

// Blocks until an item arrives, so it must not be called again after the finished item.
mcard_feed_item mcard_feed_next(mcard_feed *f) {
  std::unique_lock<std::mutex> hold(f->lock);
  f->changed.wait(hold, [f] { return !f->items.empty(); });
  mcard_feed_item item = f->items.front();
  f->items.pop_front();
  return item;
}

void mcard_feed_release(mcard_feed *f, uint8_t *data) { give_buffer(f, data); }

void mcard_feed_stop(mcard_feed *f) {
  // The flag is atomic so that run can test it without the lock. Setting it under the lock keeps
  // the change from falling between the worker's test and its sleep, where the wake-up would be
  // lost.
  std::lock_guard<std::mutex> hold(f->lock);
  f->stop = true;
  f->changed.notify_all();
}

// Does not stop the worker itself: one still waiting for a buffer would block the join. Frees only
// the feed's own buffer, not seg_buf.
void mcard_feed_destroy(mcard_feed *f) {
  if (f == nullptr) return;
  if (f->worker.joinable()) f->worker.join();
  os_volume_buffer_free(f->own_buffer);
  delete f;
}
