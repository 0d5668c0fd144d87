// What the export job is doing, for whoever shows it (the desktop client,
// the command-line tool), and how to stop it. The engine writes no progress
// file: this record is its only report besides the log.
//
// One record per process, reset at the start of every job (mcard_tool).
// Safe for concurrent use by multiple threads.
#ifndef EXPORT_MCARD_PROGRESS_H
#define EXPORT_MCARD_PROGRESS_H

#include <cstdint>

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

// A consistent copy of the current record.
void mcard_progress_get(mcard_progress *out);

// Cancel levels.
enum : int {
  MCARD_CANCEL_NONE = 0,
  MCARD_CANCEL_AFTER_FILE = 1,  // finish the file being written, then stop
  MCARD_CANCEL_NOW = 2,         // stop now
};

// Asks the running job to stop; a higher level overrides a lower one.
void mcard_cancel_request(int level);

// The level asked for since the job started (MCARD_CANCEL_NONE if none).
int mcard_cancel_level();

// The engine's side.
void mcard__progress_reset();  // start of a job: all zero, cancel cleared
void mcard__progress_state(int32_t state);
void mcard__progress_cards(uint32_t found);
void mcard__progress_camera(const char *sn, uint32_t sn_len, uint32_t done, uint32_t total);
void mcard__progress_segments(uint32_t done, uint32_t total);
void mcard__progress_bytes(uint64_t done, uint64_t total);
void mcard__progress_file_written();
void mcard__progress_snapshot_written();
void mcard__progress_recording_skipped();
void mcard__progress_segments_failed(uint32_t count);
void mcard__progress_snapshot_failed();
void mcard__progress_clusters_skipped(uint32_t count);
void mcard__progress_error(const char *text);
void mcard__progress_waiting(int32_t folder);  // 0: no longer waiting
void mcard__progress_card_removed();
void mcard__progress_verified(uint32_t as_written, uint32_t differ);

#endif  // EXPORT_MCARD_PROGRESS_H
