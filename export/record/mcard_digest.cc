#include "export/record/mcard_digest.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/mthread.h"
#include "core/printf_ex.h"
#include "export/record/mcard_hash.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Files waiting beyond those being digested; each holds a descriptor.
constexpr size_t kDepth = 8;
// Workers: two files are digested at once, since digesting takes longer
// than writing; they are still recorded in the order handed over.
constexpr int kWorkers = 2;

}  // namespace

struct mcard_digest {
  mcard_record *record = nullptr;
  std::string folder;
  int threads = 0;  // workers started

  std::mutex lock;
  std::condition_variable changed;
  std::deque<mcard_digest_item> items;
  uint64_t next_seq = 0;     // handed to the next item
  uint64_t next_record = 0;  // the item whose turn it is to be recorded
  bool closing = false;      // no more items come
  int running = 0;           // workers not yet past their last use of this object
  uint32_t failed = 0;       // files whose digest was not recorded
  uint32_t verified = 0;     // files read back from the disk as written
  std::vector<std::string> mismatched;  // files read back from the disk otherwise
  std::atomic<bool> full{false};
};

namespace {

// How a file handed over with verify read back from the disk.
enum class disk_copy { unchecked, same, differs };

// Digests the item's file; true when it could be read. With item->verify
// the file is read once more from the disk and *copy says whether it holds
// what was digested (a file that cannot be read back does not).
bool digest(mcard_digest_item *item, std::string *hex, disk_copy *copy) {
  int rc = 0;
  int err = 0;
  if (!item->written.empty()) {
    *hex = item->written;
  } else {
    uint64_t size = 0;
    rc = mcard_hash_fd(item->fd, item->algorithm, &size, hex);
    err = errno;
    if (rc == 0 && size != item->size) {
      rc = -1;
      err = ESTALE;
    }
  }
  *copy = disk_copy::unchecked;
  if (rc == 0 && item->verify) {
    std::string again;
    uint64_t again_size = 0;
    const bool read = os_fs_drop_cache(item->fd) == 0 && os_fs_seek(item->fd, 0) == 0 &&
                      mcard_hash_fd(item->fd, item->algorithm, &again_size, &again) == 0;
    *copy = read && again == *hex && again_size == item->size ? disk_copy::same : disk_copy::differs;
    if (!read) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) cannot be read back from the disk with syserr[%s] %s:%d\n",
               item->name.c_str(), strerror(errno));
    } else if (*copy == disk_copy::differs) {
      PX_STAMP(g_px, PX_ERR, "mcard",
               "[%s] err: mcard_export(file:%s) read back from the disk differs from what was written %s:%d\n",
               item->name.c_str());
    } else {
      PX_STAMP(g_px, PX_TAG, "mcard", "[%s] tag: mcard_export(file:%s) read back from the disk as written %s:%d\n",
               item->name.c_str());
    }
  }
  os_fs_close(item->fd);
  item->fd = -1;
  if (rc != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) failed when read back with syserr[%s] %s:%d\n",
             item->name.c_str(), strerror(err));
    return false;
  }
  return true;
}

// Sets the digested item's digest in the record; true when recorded (or
// it was before).
bool record(mcard_digest *d, const mcard_digest_item &item, const std::string &hex) {
  if (!item.written.empty()) return true;
  std::string why;
  if (mcard_record_set_digest(d->record, item.name, item.algorithm, hex, &why) != 0) {
    if (errno == ENOSPC) d->full = true;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) failed: %s %s:%d\n", d->folder.c_str(),
             why.c_str());
    return false;
  }
  return true;
}

// Counts how the item fared; under d->lock when workers run.
void count(mcard_digest *d, const mcard_digest_item &item, bool recorded, disk_copy copy) {
  if (!recorded) ++d->failed;
  if (copy == disk_copy::same) ++d->verified;
  if (copy == disk_copy::differs) d->mismatched.push_back(item.name);
}

uint32_t run(void *data) {
  auto *d = static_cast<mcard_digest *>(data);
  std::unique_lock<std::mutex> hold(d->lock);
  for (;;) {
    d->changed.wait(hold, [d] { return !d->items.empty() || d->closing; });
    if (d->items.empty()) break;
    mcard_digest_item item = std::move(d->items.front());
    d->items.pop_front();
    d->changed.notify_all();
    hold.unlock();
    std::string hex;
    disk_copy copy = disk_copy::unchecked;
    bool ok = digest(&item, &hex, &copy);
    hold.lock();
    d->changed.wait(hold, [d, &item] { return d->next_record == item.seq; });
    hold.unlock();
    ok = ok && record(d, item, hex);
    hold.lock();
    count(d, item, ok, copy);
    ++d->next_record;
    d->changed.notify_all();
  }
  // Notified under the lock: the owner frees the object only after taking
  // the lock, which this thread then no longer holds.
  --d->running;
  d->changed.notify_all();
  return 0;
}

}  // namespace

mcard_digest *mcard_digest_start(mcard_record *record, const std::string &folder) {
  auto *d = new mcard_digest;
  d->record = record;
  d->folder = folder;
  for (int i = 0; i < kWorkers; ++i) {
    {
      std::lock_guard<std::mutex> hold(d->lock);
      ++d->running;
    }
    if (mthread_create(run, d) == 0) {
      std::lock_guard<std::mutex> hold(d->lock);
      --d->running;
      break;
    }
    ++d->threads;
  }
  if (d->threads == 0) {
    PX_STAMP(g_px, PX_WARN, "mcard",
             "[%s] warn: mcard_export(folder:%s) records finished files on the export's thread %s:%d\n",
             folder.c_str());
  }
  return d;
}

void mcard_digest_add(mcard_digest *d, mcard_digest_item item) {
  if (d->threads == 0) {
    std::string hex;
    disk_copy copy = disk_copy::unchecked;
    const bool ok = digest(&item, &hex, &copy) && record(d, item, hex);
    count(d, item, ok, copy);
    return;
  }
  std::unique_lock<std::mutex> hold(d->lock);
  d->changed.wait(hold, [d] { return d->items.size() < kDepth; });
  item.seq = d->next_seq++;
  d->items.push_back(std::move(item));
  d->changed.notify_all();
}

bool mcard_digest_full(const mcard_digest *d) { return d->full.load(); }

void mcard_digest_finish(mcard_digest *d, mcard_result *result) {
  if (d == nullptr) return;
  {
    std::unique_lock<std::mutex> hold(d->lock);
    d->closing = true;
    d->changed.notify_all();
    d->changed.wait(hold, [d] { return d->running == 0; });
  }
  result->manifest_failed += d->failed;
  result->files_verified += d->verified;
  result->verify_failed += static_cast<uint32_t>(d->mismatched.size());
  for (std::string &name : d->mismatched) {
    if (result->first_failure.empty()) {
      result->first_failure = (d->folder.empty() ? "." : d->folder) + "/" + name + ": differs on the disk from what was written";
    }
    result->verify_mismatched.push_back(std::move(name));
  }
  if (d->full.load()) result->disk_full = 1;
  delete d;
}
