// Internal to the export engine: one segment's records, from the card to
// the recording being written.
#ifndef EXPORT_MCARD_WALK_H
#define EXPORT_MCARD_WALK_H

#include <cstdint>
#include <vector>

#include "export/engine/mcard_recording.h"

// How a segment's walk ended.
enum mcard_walk_status {
  MCARD_WALK_DONE,          // every record added (or, for a piece: go on)
  MCARD_WALK_BROKEN,        // a record the file cannot take (inside the walk: it resyncs)
  MCARD_WALK_UNREADABLE,    // the card gave no data, or a read failed
  MCARD_WALK_WRITE_FAILED,  // writing failed (counted in the job's result)
};

// Called with a segment's records, each before it is added, for as long as
// it returns 1 (it wants the next one too); 0 ends the calls, a negative
// value stops the walk as a failed write.
using mcard_first_record = int (*)(void *ctx, const mcard_sample &s);

// The walk of one segment's data, which comes in pieces of any size: each
// record is parsed and added to the recording; a record that straddles
// pieces is put together in a buffer of its own. After a record that
// cannot be taken (bad size or kind, a time stamp outside the segment, or
// zeros where the card could not be read) the rest of the segment is
// gathered and, at its end, searched for the next record whose header is
// valid; the walk goes on from there and the file gets a gap. Each byte
// range skipped is logged and counted.
struct mcard_walker {
  mcard_recording *rec = nullptr;
  mcard_first_record first = nullptr;
  void *first_ctx = nullptr;
  bool offering = true;  // records still go to first
  bool any_data = false;
  uint32_t records = 0;
  uint64_t bytes = 0;
  uint64_t offset = 0;           // segment offset of the first byte not yet taken
  std::vector<uint8_t> pending;  // a record cut by a piece's end; the rest of the segment after a broken record
  bool resyncing = false;        // pending holds everything from a broken record on
  bool have_video = false, have_audio = false;
  uint64_t last_video = 0, last_audio = 0;  // time stamps of the last records taken
  uint8_t audio_tag[4] = {'c', 'a', 'a', ' '};
  uint32_t ranges_skipped = 0;   // byte ranges left out
  uint64_t bytes_skipped = 0;
  bool tail_lost = false;        // the last range skipped ran to the segment's end
};

// Starts the walk of a segment.
void mcard__walk_begin(mcard_walker *w, mcard_recording *rec, mcard_first_record first, void *first_ctx);

// Walks the next piece. Returns MCARD_WALK_DONE to go on, else how the
// segment ends.
mcard_walk_status mcard__walk_piece(mcard_walker *w, uint8_t *data, uint32_t len);

// The segment's data is over: what was gathered after a broken record is
// walked. Returns MCARD_WALK_DONE (ranges_skipped says whether bytes were
// left out), MCARD_WALK_WRITE_FAILED, or MCARD_WALK_UNREADABLE when there
// was no data at all.
mcard_walk_status mcard__walk_end(mcard_walker *w);

// Gives the next piece of a segment's data: at most cap bytes into buf,
// *got 0 at the end. Returns 0, or non-zero when the read failed.
using mcard_piece_read = int (*)(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got);

// A whole segment: pieces read into buf (cap bytes) and walked. The caller
// ends the segment.
mcard_walk_status mcard__segment_walk(mcard_recording *rec, mcard_piece_read read, void *ctx, uint8_t *buf,
                                      uint32_t cap, mcard_first_record first, void *first_ctx);

#endif  // EXPORT_MCARD_WALK_H
