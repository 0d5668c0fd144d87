// Internal to the export engine: one segment's records, from the card to
// the recording being written.
#ifndef EXPORT_MCARD_WALK_H
#define EXPORT_MCARD_WALK_H

#include <cstdint>

#include "export/mcard_recording.h"
#include "storage/smss.h"

// How a segment's walk ended.
enum mcard_walk_status {
  MCARD_WALK_DONE,          // every record added
  MCARD_WALK_BROKEN,        // stopped at a broken record
  MCARD_WALK_UNREADABLE,    // the card gave no data, or a read failed
  MCARD_WALK_WRITE_FAILED,  // writing failed (counted in the job's result)
};

// Called with a segment's first record before it is added; non-zero stops
// the walk as a failed write.
using mcard_first_record = int (*)(void *ctx, const mcard_sample &s);

// Gives the next piece of a segment's data: at most cap bytes into buf,
// *got 0 at the end. Returns 0, or non-zero when the read failed.
using mcard_piece_read = int (*)(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got);

// Reads a segment's data in pieces into buf (cap bytes, room for the
// largest record), parses its records and adds them to rec; a record that
// straddles two pieces is carried into the next. A broken segment is
// logged once, with what was added before it. The caller ends the segment.
mcard_walk_status mcard__segment_walk(mcard_recording *rec, mcard_piece_read read, void *ctx, uint8_t *buf,
                                      uint32_t cap, mcard_first_record first, void *first_ctx);

// mcard__segment_walk over the segment selected in the reader.
mcard_walk_status mcard__segment_save(mcard_recording *rec, smss_dev *dev, smss_hdl *reader, uint8_t *buf,
                                      uint32_t cap, mcard_first_record first, void *first_ctx);

#endif  // EXPORT_MCARD_WALK_H
