// Internal to the export engine: the digests of finished files, taken on
// threads of their own.
//
// A file's digest can be taken only once the file is finished (its MP4
// header goes in front last), and reading it back costs about as much as
// writing it. So the export records each finished file at once, its digest
// pending, and hands it, open for reading, to workers that digest it and
// set its digest in the folder's record (mcard_record_set_digest) while
// the export writes the next file. Two files are digested at once; their
// digests are recorded in the order they were handed over. At most a few
// files wait; the export waits when more are handed over meanwhile.
//
// The export's thread owns the worker: mcard_digest_add and
// mcard_digest_finish are called from that thread only; mcard_digest_full
// may be called from any thread.
#ifndef EXPORT_MCARD_DIGEST_H
#define EXPORT_MCARD_DIGEST_H

#include <string>

#include "export/mcard.h"
#include "export/record/mcard_record.h"

struct mcard_digest;

// A finished file to record.
struct mcard_digest_item {
  int fd = -1;       // the file, open for reading; the worker closes it
  std::string name;  // as recorded
  uint64_t size = 0;  // as recorded: the file read back must still have it
  std::string algorithm;  // MCARD_DIGEST_*
  bool verify = false;    // read back once more from the disk, not the cache, and compared
  std::string written;    // the digest of what was written, when known and recorded
                          // already: the file is then only read back (verify)
  uint64_t seq = 0;  // set by mcard_digest_add: its turn to be recorded
};

// Starts the workers for the record of the export folder folder (named in
// messages), which stays open until mcard_digest_finish returned. When no
// thread can be started (logged), files are digested on the caller's
// thread.
mcard_digest *mcard_digest_start(mcard_record *record, const std::string &folder);

// Hands a finished file over; waits while the workers are too far behind.
void mcard_digest_add(mcard_digest *d, mcard_digest_item item);

// True once the disk was found full while writing the record.
bool mcard_digest_full(const mcard_digest *d);

// Waits until every file handed over is recorded, adds the files that could
// not be recorded to result (manifest_failed, disk_full), and those read back
// from the disk (files_verified, verify_failed, verify_mismatched), and frees
// the workers. Null does nothing.
void mcard_digest_finish(mcard_digest *d, mcard_result *result);

#endif  // EXPORT_MCARD_DIGEST_H
