// The export run's snapshot worker: makes the pictures of marked segments
// on a thread of its own, beside the copy.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/printf_ex.h"
#include "export/engine/mcard_progress.h"
#include "export/engine/mcard_recording.h"
#include "export/engine/mcard_snapshot.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Snapshots handed over and not yet saved: each holds its key frame (under
// 512 KiB) and then its JPEG, so a card of many marked segments stays
// within a few MiB while the export goes on.
constexpr size_t kPending = 3;

struct snapshot_job {
  std::string serial;
  uint64_t start_ms = 0;
  mcard_seg_key key{};
  std::vector<uint8_t> frame;  // the key frame's bytes, which sample points to until made
  mcard_sample sample{};
  std::vector<uint8_t> jpeg;
  int made = -1;  // mcard_snapshot_make's result
};

}  // namespace

struct mcard_snapshot_worker {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::unique_ptr<snapshot_job>> waiting;  // handed over, not yet made
  std::deque<std::unique_ptr<snapshot_job>> made;     // made, not yet saved
  bool stop = false;
  std::thread thread;  // not joinable: snapshots are made on the export's thread
  size_t pending = 0;  // handed over and not yet saved; the export's thread's own
  mcard_snapshot_buffers buffers;  // of whichever thread makes the pictures
};

namespace {

void run(mcard_snapshot_worker *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->changed.wait(hold, [w] { return w->stop || !w->waiting.empty(); });
    if (w->waiting.empty()) return;
    std::unique_ptr<snapshot_job> job = std::move(w->waiting.front());
    w->waiting.pop_front();
    hold.unlock();
    job->made = mcard_snapshot_make(&w->buffers, job->serial, job->sample, &job->jpeg);
    job->frame = std::vector<uint8_t>();
    job->sample.data = nullptr;
    hold.lock();
    w->made.push_back(std::move(job));
    w->changed.notify_all();
  }
}

// Saves a made snapshot, or counts and records the one that could not be,
// as the export would one at a time. Once the disk is full nothing more is
// written: the snapshot is counted as not made, not failed again.
void settle(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_seg_key &key, int made,
            uint64_t taken_ms, const std::vector<uint8_t> &jpeg) {
  if (made == 0 && mcard__out_full(out)) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(sid:%u) snapshot not saved: the disk is full %s:%d\n",
             key.sid);
    out->progress->snapshot_failed();
    return;
  }
  const int rc = made == 0 ? mcard_snapshot_save(out, serial, start_ms, taken_ms, &key, jpeg) : made;
  if (rc == 0) return;
  PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard__data_save(sid:%u) failed when mcard_data_save_snapshot() %s:%d\n",
           key.sid);
  if (rc == -1) {
    mcard_snapshot_missing(out, serial, start_ms, key);
  } else {
    out->progress->snapshot_failed();
  }
}

// Saves made snapshots in the order handed over, waiting for them until no
// more than keep are pending.
void collect(mcard_out *out, size_t keep) {
  mcard_snapshot_worker *w = out->snapshots;
  if (w == nullptr) return;
  for (;;) {
    std::unique_ptr<snapshot_job> job;
    {
      std::unique_lock<std::mutex> hold(w->lock);
      if (w->made.empty() && w->pending <= keep) return;
      w->changed.wait(hold, [w] { return !w->made.empty(); });
      job = std::move(w->made.front());
      w->made.pop_front();
    }
    --w->pending;
    settle(out, job->serial, job->start_ms, job->key, job->made, job->sample.time_stamp, job->jpeg);
  }
}

mcard_snapshot_worker *start(mcard_out *out) {
  auto *w = new mcard_snapshot_worker;
  try {
    w->thread = std::thread(run, w);
  } catch (const std::system_error &e) {
    PX_STAMP(g_px, PX_WARN, "mcard",
             "[%s] warn: mcard_export(folder:%s) makes snapshots on the export's thread: %s %s:%d\n",
             out->folder.c_str(), e.what());
  }
  out->snapshots = w;
  return w;
}

}  // namespace

void mcard_snapshot_hand(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_sample &s,
                         const mcard_seg_key &key) {
  mcard_snapshot_worker *w = out->snapshots != nullptr ? out->snapshots : start(out);
  if (!w->thread.joinable()) {
    std::vector<uint8_t> jpeg;
    const int made = mcard_snapshot_make(&w->buffers, serial, s, &jpeg);
    settle(out, serial, start_ms, key, made, s.time_stamp, jpeg);
    return;
  }
  collect(out, kPending - 1);
  auto job = std::make_unique<snapshot_job>();
  job->serial = serial;
  job->start_ms = start_ms;
  job->key = key;
  job->frame.assign(s.data, s.data + s.size);
  job->sample = s;
  job->sample.data = job->frame.data();
  ++w->pending;
  std::lock_guard<std::mutex> hold(w->lock);
  w->waiting.push_back(std::move(job));
  w->changed.notify_all();
}

void mcard_snapshot_collect(mcard_out *out) { collect(out, kPending); }

void mcard_snapshot_collect_all(mcard_out *out) { collect(out, 0); }

void mcard_snapshot_worker_end(mcard_out *out) {
  mcard_snapshot_worker *w = out->snapshots;
  if (w == nullptr) return;
  collect(out, 0);
  if (w->thread.joinable()) {
    {
      std::lock_guard<std::mutex> hold(w->lock);
      w->stop = true;
      w->changed.notify_all();
    }
    w->thread.join();
  }
  delete w;
  out->snapshots = nullptr;
}
