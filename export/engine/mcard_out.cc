/*
 * Manages an export folder from opening to closing. mcard__out_open takes the folder's lock before
 * it clears old temporaries, opens the record and makes its own temporary folder, because those
 * steps rely on being alone. A finished file is recorded first and then handed, as an open
 * descriptor, to the digest worker, so a stopped export leaves entries that the next one can
 * complete. A second folder reached through out->copy has its own record, digests and result.
 * Failures are counted in the result, and mcard__out_close ends the workers before it closes the
 * record they use.
 */
#include "export/engine/mcard_out.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/dir.h"
#include "core/printf_ex.h"
#include "export/record/mcard_handover.h"
#include "export/record/mcard_hash.h"
#include "export/select/mcard_plan.h"
#include "export/record/mcard_playable.h"
#include "export/engine/mcard_progress.h"
#include "export/engine/mcard_recording.h"
#include "export/engine/mcard_snapshot.h"
#include "platform/fs.h"
#include "platform/os.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// Process 4711 gets ".mcard-4711.tmp". temp_owner spells the same pattern out in its scan, so both
// must change together, or the folders of stopped exports would no longer be recognised.
constexpr char kTempPrefix[] = ".mcard-";
constexpr char kTempSuffix[] = ".tmp";

void set_reason(mcard_result *result, const std::string &text) { result->reason = text; }

// The process id in a name of a folder of temporaries, or 0.
int temp_owner(const char *name) {
  int pid = 0;
  int used = 0;
  // %n is stored only when ".tmp" matched too, and the character there must end the name:
  // ".mcard-12.tmpx" stores 13 and finds an x, while ".mcard-12.txt" leaves used at 0 and finds
  // the dot. Both give 0.
  if (sscanf(name, ".mcard-%d.tmp%n", &pid, &used) != 1 || name[used] != '\0') return 0;
  return pid > 0 ? pid : 0;
}

void collect(void *ctx, const char *name) { static_cast<std::vector<std::string> *>(ctx)->push_back(name); }

// Empties and removes a folder of temporaries that this user made; returns
// the files removed.
uint32_t remove_temp_dir(int root, const std::string &name) {
  const int dir = os_fs_open_dir(root, name.c_str());
  if (dir < 0) return 0;
  uint32_t removed = 0;
  // Nothing is deleted inside a folder that does not pass this test.
  if (os_fs_private_dir(dir) != 0) {
    std::vector<std::string> names;
    // The names are gathered first, so that the folder does not change while it is being read.
    os_fs_list(dir, collect, &names);
    for (const std::string &n : names) removed += os_fs_remove(dir, n.c_str(), false) == 0 ? 1 : 0;
  }
  os_fs_close(dir);
  if (os_fs_remove(root, name.c_str(), true) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export() failed when remove(%s) with syserr[%s] %s:%d\n",
             name.c_str(), strerror(errno));
  }
  return removed;
}

// Folders of temporaries whose export is gone (killed, or stopped by a
// second Ctrl-C).
uint32_t remove_dead_temps(int root, int self) {
  std::vector<std::string> names;
  if (os_fs_list(root, collect, &names) != 0) return 0;
  uint32_t removed = 0;
  for (const std::string &n : names) {
    const int pid = temp_owner(n.c_str());
    // This runs before the export makes its own folder, so one with its own process id was left by
    // an earlier process of the same number. If another live process has taken over a dead
    // export's number, the folder stays for a later export.
    if (pid == 0 || (pid != self && os_process_alive(pid))) continue;
    removed += remove_temp_dir(root, n);
  }
  return removed;
}

// Takes the folder's lock, waiting while another export holds it. Returns
// 0, 1 when cancelled meanwhile, or -1 with the reason set.
int take_lock(mcard_out *out, const std::string &folder, mcard_result *result) {
  const int dir = os_fs_make_dir(out->root, MCARD_RECORD_DIR, 0755, nullptr);
  out->lock = dir < 0 ? -1 : os_fs_open_lock_file(dir, "lock", 0644);
  // Saved at once, because closing the folder may change errno before the reason is put together.
  const int err = errno;
  if (dir >= 0) os_fs_close(dir);
  if (out->lock < 0) {
    const std::string what = dir < 0 ? MCARD_RECORD_DIR : std::string(MCARD_RECORD_DIR) + "/lock";
    set_reason(result, "The export folder's " + what + " cannot be used: " +
                           (err == ELOOP || err == ENOTDIR ? "it is a link" :
                            err == ENODEV                  ? "it is not a regular file"
                                                           : strerror(err)) + ".");
    return -1;
  }
  const uint32_t wait_seconds = out->job != nullptr ? out->job->wait_seconds : 0;
  // Uses the monotonic clock, so setting the system time neither shortens nor lengthens the wait.
  // The product is taken in 64 bits, as large 32-bit values would overflow. With 0 seconds the
  // lock is tried once and a busy folder is given up at once.
  const uint64_t deadline = os_monotonic_ms() + uint64_t{wait_seconds} * 1000;
  bool waiting = false;
  int rc = 0;
  // Older versions take the fcntl lock; scripts may hold the folder with
  // flock(1). Both are taken, neither waited on blindly.
  for (;;) {
    if (os_file_lock(out->lock, true, false) == 0) {
      if (os_file_lock_whole(out->lock) == 0) break;
      // The first lock is given back before sleeping, so that it is not held while waiting for the
      // second. errno is kept across the unlock because the test below decides by it.
      const int err = errno;
      os_file_unlock(out->lock);
      errno = err;
    }
    // These three values mean that someone else holds the lock; anything else will not pass by
    // waiting.
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) {
      set_reason(result, "The export folder's lock cannot be taken: " + std::string(strerror(errno)) + ".");
      rc = -1;
      break;
    }
    if (!waiting) {
      waiting = true;
      out->progress->waiting(out->first != nullptr ? 2 : 1);
      PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_export(folder:%s) waits for another export into it %s:%d\n",
               folder.c_str());
    }
    // Looked at on each round before the deadline, so a stop takes effect within about one sleep
    // of 50 ms and is reported as a stop rather than a timeout.
    if (mcard__out_cancelled(out)) {
      set_reason(result, "Stopped while waiting for another export into " + folder + "; nothing was written.");
      rc = 1;
      break;
    }
    if (os_monotonic_ms() >= deadline) {
      set_reason(result, "Another export into " + folder + " still runs after " +
                             std::to_string(wait_seconds) +
                             " seconds; gave up waiting (--wait SECONDS waits longer).");
      rc = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waiting) out->progress->waiting(0);
  if (rc != 0) {
    // With lock back at -1, mcard__out_close does not unlock what was never held.
    os_fs_close(out->lock);
    out->lock = -1;
  }
  return rc;
}

// Hands the file name (size bytes as recorded), open as fd, to the digest
// worker, to be digested with algorithm; or, its digest written known and
// recorded, only to be read back.
void digest_later(mcard_out *out, int fd, const std::string &name, uint64_t size, const std::string &algorithm,
                  const std::string &written = std::string()) {
  // The descriptor passes to the worker with the item: callers close it on their failure paths but
  // not after this call.
  mcard_digest_item item;
  item.fd = fd;
  item.name = name;
  item.size = size;
  item.algorithm = algorithm;
  item.verify = out->job != nullptr && out->job->verify;
  item.written = written;
  // The worker starts with the first file, so out->digest stays null in an export that has nothing
  // to digest.
  if (out->digest == nullptr) out->digest = mcard_digest_start(out->record, out->folder);
  mcard_digest_add(out->digest, std::move(item));
}

// Files recorded whose digest a stopped export did not take.
struct pending_files {
  mcard_out *out;
  uint32_t count;
};

bool take_pending(void *ctx, const mcard_record_file &f) {
  auto *p = static_cast<pending_files *>(ctx);
  const int fd = mcard_name_below(f.name) ? os_fs_open_regular(p->out->root, f.name.c_str()) : -1;
  uint64_t size = 0;
  // A file of another size is not the one recorded, and a digest taken now would vouch for the
  // wrong content.
  if (fd < 0 || os_fs_size(fd, &size) != 0 || size != f.size) {
    // Left pending: verify names it.
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_export(file:%s) recorded without a digest is gone or changed %s:%d\n",
             f.name.c_str());
    if (fd >= 0) os_fs_close(fd);
    return true;
  }
  ++p->count;
  // Taken as the export that wrote it chose; files of versions that did
  // not say, as this one does.
  digest_later(p->out, fd, f.name, size,
               mcard_hash_known(f.digest_algorithm) ? f.digest_algorithm : p->out->digest_algorithm);
  return true;
}

// The hand-over report, last: every digest is recorded by now. The second
// folder's tells what the export found on the card as the first's does.
void write_report(mcard_out *out) {
  // out->first is set only for the second folder, so the first folder's report reads its own
  // pauses and result.
  const mcard_out &reader = out->first != nullptr ? *out->first : *out;
  mcard_handover h;
  h.card = out->card;
  h.device = out->device;
  h.version = out->job->program;
  h.started_ms = out->started_ms;
  h.finished_ms = static_cast<uint64_t>(os_clock_utc_ms());
  h.pauses = reader.pauses;
  std::string why;
  if (mcard__handover_write(out->root, out->record, *out->job, *reader.result, h, &why) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) report failed: %s %s:%d\n",
             out->folder.c_str(), why.c_str());
    ++out->result->report_failed;
    // The text in why follows the folder directly, so it is joined here instead of in
    // mcard__out_blame, which takes path and reason apart.
    if (out->result->first_failure.empty()) {
      out->result->first_failure = (out->folder.empty() ? "." : out->folder) + "/" + why;
    }
    return;
  }
  out->result->report_written = true;
}

}  // namespace

// Returns 0, 1 when cancelled while waiting for the lock, or -1 with the reason set. After a
// failure the root, lock and record opened so far stay in out, and mcard__out_close releases them.
int mcard__out_open(mcard_out *out, const std::string &folder, mcard_result *result) {
  out->folder = folder;
  out->result = result;
  if (out->job != nullptr && out->job->progress != nullptr) out->progress = out->job->progress;
  out->started_ms = static_cast<uint64_t>(os_clock_utc_ms());
  // Settled before the folder is made, so an unknown digest name leaves nothing on the disk.
  out->digest_algorithm = out->job == nullptr || out->job->digest.empty() ? MCARD_DIGEST_XXH128 : out->job->digest;
  if (!mcard_hash_known(out->digest_algorithm)) {
    set_reason(result, "Unknown digest \"" + out->digest_algorithm + "\": use xxh128 or sha256.");
    return -1;
  }
  const char *path = folder.empty() ? "." : folder.c_str();
  if (dir_make(path) != 0) {
    set_reason(result, "The export folder " + folder + " cannot be made: " + strerror(errno) + ".");
    return -1;
  }
  out->root = os_fs_open_dir_path(path);
  if (out->root < 0) {
    set_reason(result, "The export folder " + folder + " cannot be opened: " + strerror(errno) + ".");
    return -1;
  }
  // Its lock would wait on itself.
  if (out->first != nullptr && os_fs_same(out->root, out->first->root) == 1) {
    set_reason(result, "The second export folder " + folder + " is the first one.");
    return -1;
  }
  const int locked = take_lock(out, folder, result);
  if (locked != 0) return locked;
  const int self = os_process_id();
  // Must come after the lock and before this export's own temporary folder is made, since the own
  // process id counts as dead there.
  const uint32_t removed = remove_dead_temps(out->root, self);
  if (removed != 0) {
    result->temps_removed += removed;
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_export() removed %u temporary files of a stopped export %s:%d\n",
             removed);
  }
  std::string why;
  if (mcard_record_open(out->root, true, &out->record, &why) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) %s %s:%d\n", path, why.c_str());
    set_reason(result, "The export folder's record of exported files, " + why +
                           "; move it away and export again to start a new one.");
    return -1;
  }
  pending_files pending{out, 0};
  // A failure here is only logged: digests left over from an earlier export do not stop this one.
  if (mcard_record_each(out->record, true, take_pending, &pending, &why) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(folder:%s) %s %s:%d\n", path, why.c_str());
  } else if (pending.count != 0) {
    PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_export(folder:%s) takes the digests of %u files a stopped export left %s:%d\n",
             path, pending.count);
  }
  out->temp_name = kTempPrefix + std::to_string(self) + kTempSuffix;
  bool made = false;
  out->temp = os_fs_make_dir(out->root, out->temp_name.c_str(), 0700, &made);
  // The folder must be newly made. One that was already there could hold files of others, which
  // mcard__out_close would later delete.
  if (out->temp < 0 || !made || os_fs_private_dir(out->temp) == 0 ||
      os_fs_dir_path(out->temp, out->temp_path, sizeof out->temp_path) != 0) {
    // errno tells the cause only when the folder could not be opened at all; the other cases are
    // reported as a name already in use.
    const int err = out->temp < 0 ? errno : EEXIST;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export() failed when mkdir(%s/%s) with syserr[%s] %s:%d\n",
             path, out->temp_name.c_str(), strerror(err));
    set_reason(result, "No temporary folder can be made in " + folder + ": " +
                           (err == EEXIST ? std::string("something else has its name") : strerror(err)) + ".");
    ++result->files_failed;
    if (out->temp >= 0) os_fs_close(out->temp);
    // Keeps mcard__out_close from emptying and removing this folder.
    out->temp = -1;
    return -1;
  }
  return 0;
}

// Each handle is tested and then reset, so this also serves after an open that failed halfway.
void mcard__out_close(mcard_out *out) {
  // Snapshots still in work are saved and recorded first.
  mcard_snapshot_worker_end(out);
  // The worker writes the record, which is closed below.
  mcard_digest_finish(out->digest, out->result);
  out->digest = nullptr;
  // Written after the digest worker has ended and while the record is still open, as the report is
  // made from it.
  if (out->record != nullptr && out->job != nullptr && out->job->report) write_report(out);
  mcard_record_close(out->record);
  out->record = nullptr;
  if (out->temp >= 0) {
    os_fs_close(out->temp);
    out->temp = -1;
    remove_temp_dir(out->root, out->temp_name);
  }
  // The lock is released after the record is closed and the temporaries are gone, so the next
  // export finds the folder at rest.
  if (out->lock >= 0) {
    os_file_unlock(out->lock);
    os_fs_close(out->lock);
    out->lock = -1;
  }
  if (out->root >= 0) os_fs_close(out->root);
  out->root = -1;
}

// Returns the open date folder, which the caller closes, or -1 with the refused path in *failed.
// Serial S, kind "video" and a tm of year 124, month 2, day 5 lead to S/video/2024-03-05.
int mcard__out_day(mcard_out *out, const char *serial, const char *kind, const struct tm &day, std::string *failed) {
  char date[40];
  snprintf(date, sizeof date, "%04d-%02d-%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  const char *levels[] = {serial, kind, date};
  const std::string base = out->folder.empty() ? "." : out->folder;
  std::string path = base;
  int at = out->root;
  for (const char *name : levels) {
    path += "/";
    path += name;
    // Each level is opened relative to the one before, so renaming a folder higher up meanwhile
    // cannot lead elsewhere. The path text serves messages only.
    const int next = os_fs_make_dir(at, name, 0777, nullptr);
    const int err = errno;
    // The root belongs to out and stays open; the levels in between are closed as soon as the next
    // one is open, or has failed.
    if (at != out->root) os_fs_close(at);
    if (next < 0) {
      // ELOOP or ENOTDIR: a link (or a file) where the folder should be.
      const std::string why = err == ELOOP || err == ENOTDIR ? "it is a link or not a folder" : strerror(err);
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export() refused folder %s: %s %s:%d\n", path.c_str(),
               why.c_str());
      // Takes the base off again, as mcard__out_blame puts the folder in front: "out/S/video" is
      // passed as "S/video".
      mcard__out_blame(out, path.substr(base.size() + 1), why);
      ++out->result->folders_failed;
      *failed = path;
      return -1;
    }
    at = next;
  }
  return at;
}

// On -1 the callers close the file and do not queue it, since its digest would have no entry to go
// to.
int mcard__out_record_file(mcard_out *out, const mcard_record_file &file) {
  std::string why;
  if (mcard_record_add(out->record, {file}, &why) != 0) {
    // Once set, mcard__out_full reports the folder as full.
    if (errno == ENOSPC) out->result->disk_full = 1;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) failed when recorded: %s %s:%d\n",
             file.name.c_str(), why.c_str());
    mcard__out_blame(out, file.name, "not recorded: " + why);
    ++out->result->manifest_failed;
    return -1;
  }
  return 0;
}

// The entry is added without a digest and the file queued afterwards. If the export stops in
// between, take_pending picks the entry up at the next open.
void mcard__out_record(mcard_out *out, const std::string &serial, int day, const std::string &day_name,
                       const std::string &name, uint64_t duration_ms, const std::vector<mcard_seg_key> &segs) {
  mcard_record_file f;
  f.card = out->card;
  f.serial = serial;
  // Relative to the export folder and with the same levels as mcard__out_day makes; take_pending
  // opens the file below the root by this name.
  f.name = serial + "/video/" + day_name + "/" + name;
  f.kind = MCARD_KIND_VIDEO;
  f.duration_ms = duration_ms;
  f.segments = segs;
  f.written_ms = os_clock_utc_ms();
  f.digest_algorithm = out->digest_algorithm;
  // Opened here, so the worker reads the file that was just put in place
  // whatever becomes of the folders meanwhile.
  const int fd = os_fs_open_regular(day, name.c_str());
  if (fd < 0 || os_fs_size(fd, &f.size) != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) failed when read back with syserr[%s] %s:%d\n",
             f.name.c_str(), strerror(errno));
    mcard__out_blame(out, f.name, std::string("not recorded: ") + strerror(errno));
    if (fd >= 0) os_fs_close(fd);
    ++out->result->manifest_failed;
    return;
  }
  if (mcard__out_record_file(out, f) != 0) {
    os_fs_close(fd);
    return;
  }
  digest_later(out, fd, f.name, f.size, f.digest_algorithm);
}

namespace {

constexpr uint64_t kCopyBlock = 1 << 20;

// Copies size bytes from the start of the open file from to the new file
// to. Returns 0, or -1 with errno.
int copy_bytes(int from, int to, uint64_t size) {
  // At most 1 MiB is held at a time: 2,500,000 bytes go as two blocks of 1,048,576 and one of
  // 402,848. Size 0 gives an empty block and no pass through the loop.
  std::vector<uint8_t> block(static_cast<size_t>(std::min(size, kCopyBlock)));
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size()));
    if (os_fs_read_all(from, block.data(), n) != 0 || os_fs_write_all(to, block.data(), n) != 0) return -1;
    done += n;
  }
  return 0;
}

// Writes the copy of the open file from (size bytes) as the temporary temp
// of the folder c, on the disk before it gets its name. Returns 0, or -1
// after logging and counting the failure.
int copy_to_temp(mcard_out *c, int from, uint64_t size, const std::string &temp) {
  const int to = os_fs_create(c->temp, temp.c_str(), 0644);
  if (to < 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(copy:%s/%s) failed when open() with syserr[%s] %s:%d\n",
             c->temp_name.c_str(), temp.c_str(), strerror(err));
    mcard__out_failed(c, MCARD_FAIL_CREATE, err, c->temp_name + "/" + temp);
    return -1;
  }
  // The sync is tried only when all bytes were written, so errno below belongs to the first step
  // that failed.
  int rc = copy_bytes(from, to, size) == 0 && os_fs_sync(to) == 0 ? 0 : -1;
  int err = errno;
  // A failed close counts as a failed write, but does not hide the error of an earlier step.
  if (os_fs_close(to) != 0 && rc == 0) {
    rc = -1;
    err = errno;
  }
  if (rc != 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(copy:%s/%s) failed when write() with syserr[%s] %s:%d\n",
             c->temp_name.c_str(), temp.c_str(), strerror(err));
    mcard__out_failed(c, MCARD_FAIL_WRITE, err, c->temp_name + "/" + temp);
    os_fs_remove(c->temp, temp.c_str(), false);
  }
  return rc;
}

}  // namespace

// Puts a copy of a file just exported into the second folder, if there is one. Failures are logged
// and counted in that folder's result only, so the first folder's export goes on unaffected.
void mcard__out_copy(mcard_out *out, int day, const std::string &name, const mcard_record_file &f, const char *kind,
                     const struct tm &day_tm, uint64_t mtime_ms, const std::function<std::string(int)> &name_of) {
  mcard_out *c = out->copy;
  // Checked before any folder is made, so a full second disk is left alone.
  if (c == nullptr || mcard__out_full(c)) return;
  std::string failed;
  const int to_day = mcard__out_day(c, f.serial.c_str(), kind, day_tm, &failed);
  if (to_day < 0) return;
  const std::string temp = mcard__out_temp_name(c, "copy", "tmp");
  const int from = os_fs_open_regular(day, name.c_str());
  uint64_t size = 0;
  int rc = from >= 0 && os_fs_size(from, &size) == 0 ? 0 : -1;
  if (rc != 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) cannot be read to be copied with syserr[%s] %s:%d\n",
             f.name.c_str(), strerror(err));
    mcard__out_failed(c, MCARD_FAIL_CREATE, err, f.name);
  } else {
    rc = copy_to_temp(c, from, size, temp);
  }
  if (from >= 0) os_fs_close(from);
  std::string final_name = name_of(0);
  if (rc == 0) {
    // The time is set on the temporary, so the file has it from the moment its final name appears.
    mcard_set_file_time(c, temp, mtime_ms);
    rc = os_fs_rename(c->temp, temp.c_str(), to_day, final_name.c_str(), false);
    // The rename does not replace an existing file, so a taken name leads to the next counter, up
    // to 99999. Any other error ends the loop at once.
    for (int counter = 1; rc != 0 && errno == EEXIST && counter < 100000; ++counter) {
      final_name = name_of(counter);
      rc = os_fs_rename(c->temp, temp.c_str(), to_day, final_name.c_str(), false);
    }
    if (rc != 0) {
      const int err = errno;
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(copy:%s) failed when rename() with syserr[%s] %s:%d\n",
               final_name.c_str(), strerror(err));
      // Keeps the folders of the first file's name and changes the last part:
      // "S/video/2024-03-05/a.mp4" with final name "b.mp4" gives "S/video/2024-03-05/b.mp4".
      mcard__out_failed(c, MCARD_FAIL_RENAME, err, f.name.substr(0, f.name.rfind('/') + 1) + final_name);
      os_fs_remove(c->temp, temp.c_str(), false);
    }
  }
  if (rc == 0) {
    ++(f.kind == MCARD_KIND_VIDEO ? c->result->files_written : c->result->snapshots_written);
    mcard_record_file g = f;
    g.card = c->card;
    g.name = f.name.substr(0, f.name.rfind('/') + 1) + final_name;
    g.size = size;
    // The entry was copied from the first folder's, so card, name, size, digest, algorithm and
    // time are all set anew for this one.
    g.digest.clear();
    g.digest_algorithm = c->digest_algorithm;
    g.written_ms = os_clock_utc_ms();
    // The copy's digest is its own, read from it, not the first folder's.
    const int fd = os_fs_open_regular(to_day, final_name.c_str());
    // The copy is already in place and counted as written; it just stays out of the record.
    if (fd < 0) {
      PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(copy:%s) failed when read back with syserr[%s] %s:%d\n",
               g.name.c_str(), strerror(errno));
      mcard__out_blame(c, g.name, std::string("not recorded: ") + strerror(errno));
      ++c->result->manifest_failed;
    } else if (mcard__out_record_file(c, g) != 0) {
      os_fs_close(fd);
    } else {
      digest_later(c, fd, g.name, size, g.digest_algorithm);
    }
  }
  os_fs_close(to_day);
}

namespace {

// Header times may differ this much from the plan's: the first sample is
// stamped a little after its segment's start, the last lasts a frame.
constexpr uint64_t kTimeSlackMs = 10000;

// Subtracts the smaller from the larger, because unsigned values would wrap below zero. 1000 and
// 11000 are near, 1000 and 11001 are not.
bool near(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= kTimeSlackMs; }

// Whether the file open as fd, of the given name, is the planned run's,
// finished and unrecorded; its size in *size.
bool finished_unrecorded(mcard_out *out, int fd, const std::string &name, const mcard_run &run, uint64_t *size) {
  std::string why;
  const int recorded = mcard_record_has_name(out->record, name, &why);
  if (recorded < 0) {
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) %s %s:%d\n", name.c_str(), why.c_str());
  }
  char by_fd[64];
  mcard_mp4_times times;
  // The order matters: *size is filled before the playable check uses it, and times are compared
  // only once that check has succeeded. A record that could not be read (-1) counts as no match.
  return recorded == 0 && os_fs_size(fd, size) == 0 && os_fs_dir_path(fd, by_fd, sizeof by_fd) == 0 &&
         mcard_mp4_playable(by_fd, *size, &why, &times) == 0 && near(times.start_ms, run.start_ms) &&
         near(times.duration_ms, run.duration_ms);
}

}  // namespace

// Records files that a stopped export finished but did not enter in the record, and takes their
// segments out of the plans so that they are not exported again. Returns the number of files taken
// over. The record must be open.
uint32_t mcard__out_adopt(mcard_out *out, mcard_selection *sel, std::vector<mcard_camera_plan> *plans) {
  uint32_t adopted = 0;
  for (mcard_camera_plan &plan : *plans) {
    const std::vector<mcard_seg_ref> segs = mcard__plan_segments(plan);
    std::set<mcard_seg_key> found;
    // Files are looked for under the names this split gives, so start and duration of a run must
    // come out as they did when the file was written.
    for (const mcard_run &run : mcard_file_plan(segs, MCARD_SPLIT_MINUTES)) {
      const std::string day = plan.serial + "/video/" + mcard_day_name(run.start_ms) + "/";
      for (int counter = 0; counter < 100; ++counter) {
        const std::string name = day + mcard_video_name(run.start_ms, run.duration_ms, counter);
        const int fd = os_fs_open_regular(out->root, name.c_str());
        // The first free name ends the search for this run. A file that exists but does not fit,
        // or cannot be opened for another reason, moves it on to the next counter.
        if (fd < 0 && errno == ENOENT) break;
        uint64_t size = 0;
        if (fd < 0 || !finished_unrecorded(out, fd, name, run, &size)) {
          if (fd >= 0) os_fs_close(fd);
          continue;
        }
        mcard_record_file f;
        f.card = out->card;
        f.serial = plan.serial;
        f.name = name;
        f.size = size;
        f.duration_ms = run.duration_ms;
        f.written_ms = os_clock_utc_ms();
        f.digest_algorithm = out->digest_algorithm;
        // A run is a range of segs: first 3 and count 2 stand for segs[3] and segs[4].
        for (size_t i = run.first; i < run.first + run.count; ++i) f.segments.push_back(mcard_seg_key_of(segs[i]));
        if (mcard__out_record_file(out, f) != 0) {
          os_fs_close(fd);
          // Its segments are not added to found, so they stay in the plan and are exported again.
          break;
        }
        PX_STAMP(g_px, PX_WARN, "mcard", "[%s] warn: mcard_export(file:%s) recorded what a stopped export wrote %s:%d\n",
                 name.c_str());
        digest_later(out, fd, name, size, f.digest_algorithm);
        found.insert(f.segments.begin(), f.segments.end());
        ++adopted;
        break;
      }
    }
    // The plan is changed only after all its runs were looked at; skip carries the same segments
    // in the selection.
    sel->skip[plan.serial].insert(found.begin(), found.end());
    mcard__plan_drop(&plan, found);
  }
  return adopted;
}

// Does nothing unless the job asks for verification. f.digest must already hold the digest of the
// bytes written, since the worker then only reads the file back.
void mcard__out_read_back(mcard_out *out, int day, const std::string &name, const mcard_record_file &f) {
  if (out->job == nullptr || !out->job->verify) return;
  const int fd = os_fs_open_regular(day, name.c_str());
  if (fd < 0) {
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, "mcard", "[%s] err: mcard_export(file:%s) cannot be read back from the disk with syserr[%s] %s:%d\n",
             f.name.c_str(), strerror(err));
    // A file that cannot even be opened is counted as failing verification, so the result shows it
    // although no digest was compared.
    ++out->result->verify_failed;
    out->result->verify_mismatched.push_back(f.name);
    mcard__out_blame(out, f.name, std::string("cannot be read back: ") + strerror(err));
    return;
  }
  digest_later(out, fd, f.name, f.size, f.digest_algorithm, f.digest);
}

std::string mcard__out_temp_name(mcard_out *out, const char *stem, const char *ext) {
  // The counter rises with each call, so names do not repeat within one export: with next_temp at
  // 4, "copy" and "tmp" give "copy_5.tmp".
  return std::string(stem) + "_" + std::to_string(++out->next_temp) + "." + ext;
}

void mcard__out_blame(mcard_out *out, const std::string &path, const std::string &why) {
  // Only the first failure is kept, since later ones often follow from it. An empty path names no
  // file and is passed over.
  if (!out->result->first_failure.empty() || path.empty()) return;
  out->result->first_failure = (out->folder.empty() ? "." : out->folder) + "/" + path + ": " + why;
}

// write_sample passes an empty path: the failure is counted, but first_failure is left for a call
// that can name the file.
void mcard__out_failed(mcard_out *out, mcard_fail_class what, int err, const std::string &path) {
  mcard__out_blame(out, path, strerror(err));
  mcard_result *r = out->result;
  switch (what) {
    case MCARD_FAIL_CREATE:
      ++r->files_failed;
      break;
    case MCARD_FAIL_WRITE:
      ++r->writes_failed;
      // Keeps the error of the first failed write.
      if (r->write_errno == 0) r->write_errno = err;
      break;
    case MCARD_FAIL_RENAME:
      ++r->renames_failed;
      break;
  }
  // Applies to all three classes, as making or renaming a file can run out of space too.
  if (err == ENOSPC) r->disk_full = 1;
}

bool mcard__out_full(const mcard_out *out) {
  // The digest worker keeps its own sign of a full disk, so both are asked; without a worker only
  // the result counts.
  return out->result->disk_full != 0 || (out->digest != nullptr && mcard_digest_full(out->digest));
}

bool mcard__out_cancelled(const mcard_out *out) {
  // A stop can come through the progress object or through the job's own flag, and either is
  // enough. The progress object is used without a test, so it must be set even when there is no
  // job.
  const std::atomic<int> *own = out->job != nullptr ? out->job->cancel : nullptr;
  return out->progress->cancel_level() != MCARD_CANCEL_NONE || (own != nullptr && own->load() != 0);
}

void mcard__out_observe(const mcard_out *out) {
  // The observer runs in the calling thread and sees the counts as they stand at this moment.
  if (out->job != nullptr && out->job->observer != nullptr) out->job->observer(out->job->observer_ctx, *out->result);
}
