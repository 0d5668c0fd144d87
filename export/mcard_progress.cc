/*
 * Keeps one progress record and one cancel level for the whole process. Writers change the record
 * under a mutex and mcard_progress_get copies it whole, so a reader sees no half-made update. The
 * cancel level is a separate atomic, so that a working loop can poll it without the mutex.
 * mcard__progress_reset clears both and belongs before the work it measures.
 */
#include "export/mcard_progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
mcard_progress g_progress{};
std::atomic<int> g_cancel{MCARD_CANCEL_NONE};

// Cuts text that is too long: with cap 8 and len 10, 7 bytes are copied and dst[7] ends the
// string. cap must be at least 1, or cap - 1 wraps around.
void copy_text(char *dst, size_t cap, const char *src, size_t len) {
  const size_t n = std::min(len, cap - 1);
  if (n != 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void mcard_progress_get(mcard_progress *out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> hold(g_lock);
  *out = g_progress;
}

// Levels below MCARD_CANCEL_AFTER_FILE are ignored and those above MCARD_CANCEL_NOW are lowered to
// it.
void mcard_cancel_request(int level) {
  if (level < MCARD_CANCEL_AFTER_FILE) return;
  level = std::min(level, static_cast<int>(MCARD_CANCEL_NOW));
  int seen = g_cancel.load();
  // The level only rises here. A failed exchange reloads seen, so the loop ends once another
  // thread has stored the same or a higher level.
  while (seen < level && !g_cancel.compare_exchange_weak(seen, level)) {
  }
}

int mcard_cancel_level() { return g_cancel.load(); }

// A cancel request made before this call is dropped.
void mcard__progress_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress = mcard_progress{};
  g_cancel.store(MCARD_CANCEL_NONE);
}

void mcard__progress_state(int32_t state) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.state = state;
}

void mcard__progress_cards(uint32_t found) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.cards_found = found;
}

// sn need not end in a zero byte, as sn_len sets its length. A null sn empties the name.
void mcard__progress_camera(const char *sn, uint32_t sn_len, uint32_t done, uint32_t total) {
  std::lock_guard<std::mutex> hold(g_lock);
  copy_text(g_progress.serial, sizeof g_progress.serial, sn != nullptr ? sn : "", sn != nullptr ? sn_len : 0);
  g_progress.cameras_done = done;
  g_progress.cameras_total = total;
}

// Takes running totals, not increments: the caller carries on from the values it read with
// mcard_progress_get.
void mcard__progress_segments(uint32_t done, uint32_t total) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.segments_done = done;
  g_progress.segments_total = total;
}

void mcard__progress_bytes(uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.bytes_done = done;
  g_progress.bytes_total = total;
}

void mcard__progress_file_written() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_progress.files_written;
}

void mcard__progress_snapshot_written() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_progress.snapshots_written;
}

void mcard__progress_recording_skipped() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_progress.recordings_skipped;
}

// Adds to the count, so a cluster that did not open can report its segments at once.
void mcard__progress_segments_failed(uint32_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.segments_failed += count;
}

void mcard__progress_snapshot_failed() {
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_progress.snapshots_failed;
}

// Replaces the count instead of adding to it, so a caller has to pass the full number.
void mcard__progress_clusters_skipped(uint32_t count) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.clusters_skipped = count;
}

// A null text clears the last error.
void mcard__progress_error(const char *text) {
  std::lock_guard<std::mutex> hold(g_lock);
  copy_text(g_progress.last_error, sizeof g_progress.last_error, text != nullptr ? text : "",
            text != nullptr ? strlen(text) : 0);
}

void mcard__progress_waiting(int32_t folder) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.waiting = folder;
}

void mcard__progress_card_removed() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.card_removed = 1;
}

// Sets both results together, so a reader never sees one without the other.
void mcard__progress_verified(uint32_t as_written, uint32_t differ) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_progress.files_verified = as_written;
  g_progress.verify_failed = differ;
}
