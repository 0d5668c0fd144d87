/*
 * Keeps a job's running figures in one struct behind one mutex: each setter changes its few fields
 * under the lock, and get() copies the whole struct under the same lock, so a reader never sees
 * half an update. The cancel level is an atomic apart from it, so asking for a stop never waits
 * for that lock.
 */
#include "export/engine/mcard_progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Cuts text that does not fit and always ends it with a NUL: with cap 8, 10 bytes keep their first
// 7. cap must be at least 1, since cap - 1 would wrap at 0.
void copy_text(char *dst, size_t cap, const char *src, size_t len) {
  const size_t n = std::min(len, cap - 1);
  if (n != 0) memcpy(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

mcard_progress mcard_job_progress::get() const {
  std::lock_guard<std::mutex> hold(lock_);
  return p_;
}

// The level only rises: one below MCARD_CANCEL_AFTER_FILE is ignored, one above MCARD_CANCEL_NOW
// is lowered to it.
void mcard_job_progress::cancel(int level) {
  if (level < MCARD_CANCEL_AFTER_FILE) return;
  level = std::min(level, static_cast<int>(MCARD_CANCEL_NOW));
  int seen = cancel_.load();
  // A failed exchange reloads seen, so a higher level stored meanwhile by another thread ends the
  // loop and is kept.
  while (seen < level && !cancel_.compare_exchange_weak(seen, level)) {
  }
}

void mcard_job_progress::state(int32_t state) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.state = state;
}

void mcard_job_progress::cards(uint32_t found) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.cards_found = found;
}

// sn needs no NUL, as sn_len bounds it; null empties the serial.
void mcard_job_progress::camera(const char *sn, uint32_t sn_len, uint32_t done, uint32_t total) {
  std::lock_guard<std::mutex> hold(lock_);
  copy_text(p_.serial, sizeof p_.serial, sn != nullptr ? sn : "", sn != nullptr ? sn_len : 0);
  p_.cameras_done = done;
  p_.cameras_total = total;
}

void mcard_job_progress::segments(uint32_t done, uint32_t total) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.segments_done = done;
  p_.segments_total = total;
}

void mcard_job_progress::bytes(uint64_t done, uint64_t total) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.bytes_done = done;
  p_.bytes_total = total;
}

void mcard_job_progress::file_written() {
  std::lock_guard<std::mutex> hold(lock_);
  ++p_.files_written;
}

void mcard_job_progress::snapshot_written() {
  std::lock_guard<std::mutex> hold(lock_);
  ++p_.snapshots_written;
}

// Adds count to the sum: calls with 3 and 2 give 5.
void mcard_job_progress::segments_failed(uint32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.segments_failed += count;
}

void mcard_job_progress::snapshot_failed() {
  std::lock_guard<std::mutex> hold(lock_);
  ++p_.snapshots_failed;
}

// Replaces the figure, so count must be the total so far, not an increase.
void mcard_job_progress::clusters_skipped(uint32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.clusters_skipped = count;
}

void mcard_job_progress::error(const char *text) {
  std::lock_guard<std::mutex> hold(lock_);
  copy_text(p_.last_error, sizeof p_.last_error, text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

void mcard_job_progress::waiting(int32_t folder) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.waiting = folder;
}

// Stays set: no setter here puts it back to 0.
void mcard_job_progress::card_removed() {
  std::lock_guard<std::mutex> hold(lock_);
  p_.card_removed = 1;
}

void mcard_job_progress::verified(uint32_t as_written, uint32_t differ) {
  std::lock_guard<std::mutex> hold(lock_);
  p_.files_verified = as_written;
  p_.verify_failed = differ;
}
