// What an export job is doing, for whoever shows it (the desktop client,
// the command-line tool), and how to stop it. The engine writes no progress
// file: this record is its only report besides the log.
//
// Each job has its own record (mcard_job::progress), made by whoever starts
// the job and kept past its end, when it holds how the job ended: a second
// job in the same process (a preview beside an export) has its own, and a
// cancel asked of one job never reaches another.
#ifndef EXPORT_MCARD_PROGRESS_H
#define EXPORT_MCARD_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <mutex>

enum : int32_t {
  MCARD_STATE_IDLE = 0,
  MCARD_STATE_SEARCHING = 1,
  MCARD_STATE_EXPORTING = 2,
  MCARD_STATE_DONE = 3,
  MCARD_STATE_FAILED = 4,
  MCARD_STATE_CANCELLED = 5,
};

struct mcard_progress {
  int32_t state;     // MCARD_STATE_*
  char serial[16];   // camera being exported, zero-terminated
  uint32_t cards_found;  // cards the job's search accepted
  uint32_t cameras_done;
  uint32_t cameras_total;
  uint32_t segments_done;
  uint32_t segments_total;
  uint64_t bytes_done;
  uint64_t bytes_total;
  uint32_t files_written;
  uint32_t snapshots_written;
  uint32_t recordings_skipped;
  uint32_t segments_failed;   // segments not exported whole (broken, unreadable); see the log
  uint32_t snapshots_failed;  // marked segments whose snapshot failed; see the log
  uint32_t clusters_skipped;  // clusters of the exported card that could not be loaded; see the log
  char last_error[256];  // one sentence, or empty
  int32_t waiting;       // while another export into a folder of the job holds it: 1 the first, 2 the second
  int32_t card_removed;  // non-zero: the job failed as the card went away
  uint32_t files_verified;   // read back from the disk as written (job.verify), once the files are closed
  uint32_t verify_failed;    // read back from the disk other than written
};

// Cancel levels.
enum : int {
  MCARD_CANCEL_NONE = 0,
  MCARD_CANCEL_AFTER_FILE = 1,  // finish the file being written, then stop
  MCARD_CANCEL_NOW = 2,         // stop now
};

// One job's record. Safe for concurrent use by multiple threads.
class mcard_job_progress {
 public:
  // A consistent copy of the record.
  mcard_progress get() const;

  // Asks the job to stop; a higher level overrides a lower one. Asked
  // before the job starts, it stops the job as it starts.
  void cancel(int level);
  // The level asked for (MCARD_CANCEL_NONE if none).
  int cancel_level() const { return cancel_.load(); }

  // The engine's side.
  void state(int32_t state);
  void cards(uint32_t found);
  void camera(const char *sn, uint32_t sn_len, uint32_t done, uint32_t total);
  void segments(uint32_t done, uint32_t total);
  void bytes(uint64_t done, uint64_t total);
  void file_written();
  void snapshot_written();
  void segments_failed(uint32_t count);
  void snapshot_failed();
  void clusters_skipped(uint32_t count);
  void error(const char *text);
  void waiting(int32_t folder);  // 0: no longer waiting
  void card_removed();
  void verified(uint32_t as_written, uint32_t differ);

 private:
  mutable std::mutex lock_;
  mcard_progress p_{};
  std::atomic<int> cancel_{MCARD_CANCEL_NONE};
};

#endif  // EXPORT_MCARD_PROGRESS_H
