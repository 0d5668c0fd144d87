// Internal to the export engine: one segment's records, from the card to
// the output file.
#ifndef EXPORT_MCARD_WALK_H
#define EXPORT_MCARD_WALK_H

#include <cstdint>

#include "export/mcard_vfile.h"
#include "storage/smss.h"

// Walks the complete records at the start of data (len bytes): the first
// record of a segment (*first set on entry, cleared here) opens a file when
// a new one is due and saves the segment's snapshot; every record goes to
// the MP4 writer; *records counts the records written. A record is broken
// when it cannot be parsed or its time stamp lies outside its segment (a
// few seconds of slack) or before the file's first. Returns the bytes of
// the complete records walked (a record cut off at the end is left for the
// caller to complete), -1 for a broken record, -2 when writing failed; in
// both cases the message is logged, the failure counted in the job's result
// and the file closed.
int mcard__records_walk(mcard_vfile *vfile, uint8_t *data, uint32_t len, int32_t *first, uint32_t *records);

// Gives the next piece of a segment's data: at most cap bytes into buf,
// *got 0 at the end. Returns 0, or non-zero when the read failed.
using mcard_piece_read = int (*)(void *ctx, uint8_t *buf, uint32_t cap, uint32_t *got);

// Reads a segment's data in pieces into buf (cap bytes, room for the
// largest record) and walks its records; a record that straddles two
// pieces is carried into the next. On any failure the file is closed (named
// after what it holds) and 0 returned: the export goes on with the next
// segment, unless the disk is full. Returns 1 when the segment's records
// were all walked.
int mcard__segment_walk(mcard_vfile *vfile, mcard_piece_read read, void *ctx, uint8_t *buf, uint32_t cap);

// mcard__segment_walk over the segment selected in the reader.
int mcard__segment_save(mcard_vfile *vfile, smss_dev *dev, smss_hdl *reader, uint8_t *buf, uint32_t cap);

#endif  // EXPORT_MCARD_WALK_H
