// Internal to the export engine: a snapshot in its two halves, so that the
// picture can be made away from the thread that owns the export's files.
//
// The export's thread hands each marked segment's key frame (a copy: the
// card's buffer goes back to the feed) to the export run's snapshot worker,
// which makes the JPEG; that thread then saves, records, reads back and
// copies it, at the points where it looks for finished ones (between
// segments, and before a camera's export ends). Snapshots are saved in the
// order they were handed over, so that names given "(1)" and on for a
// second taken twice fall as they would one at a time.
#ifndef EXPORT_MCARD_SNAPSHOT_H
#define EXPORT_MCARD_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export/engine/mcard_out.h"
#include "export/engine/mcard_sample.h"
#include "export/record/mcard_record.h"

// The frame, its text form and the picture: grown by the snapshots that
// need more and kept for later ones; one user at a time.
struct mcard_snapshot_buffers {
  uint8_t *frame = nullptr;
  size_t frame_cap = 0;
  char *text = nullptr;
  size_t text_cap = 0;
  uint8_t *jpeg = nullptr;
  size_t jpeg_cap = 0;

  mcard_snapshot_buffers() = default;
  mcard_snapshot_buffers(const mcard_snapshot_buffers &) = delete;
  mcard_snapshot_buffers &operator=(const mcard_snapshot_buffers &) = delete;
  ~mcard_snapshot_buffers();
};

// Makes s's key frame into a JPEG with an EXIF block of the picture's time
// and the camera's serial, in *jpeg. Touches no file: safe on any thread
// with buffers of its own. Returns 0, or -1 (logged) when the frame gives
// no picture.
int mcard_snapshot_make(mcard_snapshot_buffers *b, const std::string &serial, const mcard_sample &s,
                        std::vector<uint8_t> *jpeg);

// Saves jpeg as the snapshot of the segment starting at start_ms (taken at
// taken_ms, which dates the file), as mcard_data_save_snapshot does.
// Returns 0, or -2 when a folder or file failed (counted in out's result).
int mcard_snapshot_save(mcard_out *out, const std::string &serial, uint64_t start_ms, uint64_t taken_ms,
                        const mcard_seg_key *key, const std::vector<uint8_t> &jpeg);

// Hands the key frame s of the marked segment key (starting at start_ms)
// to out's snapshot worker, started with the first; while a few are in
// work already, waits for the oldest and saves it first. Where no worker
// thread can be started, the snapshot is made and saved here. A snapshot
// that gives no picture, or could not be saved, is counted and recorded as
// missing when its turn to be saved comes, as one made here would be.
void mcard_snapshot_hand(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_sample &s,
                         const mcard_seg_key &key);

// Saves the snapshots finished so far; does not wait.
void mcard_snapshot_collect(mcard_out *out);

// Waits for every snapshot handed over and saves them.
void mcard_snapshot_collect_all(mcard_out *out);

// Saves what is still in work, ends the worker's thread and frees it (for
// mcard__out_close, before the record is closed). Nothing without one.
void mcard_snapshot_worker_end(mcard_out *out);

#endif  // EXPORT_MCARD_SNAPSHOT_H
