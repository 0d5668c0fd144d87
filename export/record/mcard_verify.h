// mcard verify: the files an export folder's record lists, read again and
// checked against it.
#ifndef EXPORT_MCARD_VERIFY_H
#define EXPORT_MCARD_VERIFY_H

#include <cstdint>
#include <string>

enum mcard_verify_state : int32_t {
  MCARD_VERIFY_OK = 0,
  MCARD_VERIFY_MISSING = 1,      // no file of that name
  MCARD_VERIFY_CHANGED = 2,      // another size or digest
  MCARD_VERIFY_UNPLAYABLE = 3,   // as recorded, but our MP4 reader refuses it
  MCARD_VERIFY_UNREADABLE = 4,   // it cannot be read
  MCARD_VERIFY_NOT_REGULAR = 5,  // a link (on the way or at the end), FIFO, device, socket or folder
  MCARD_VERIFY_NOT_MADE = 6,     // a snapshot the export could not make from the card (no file expected)
};

struct mcard_verify_file {
  std::string name;  // below the export folder, as recorded
  int32_t kind = 0;  // mcard_file_kind
  int32_t state = MCARD_VERIFY_OK;
  std::string detail;  // what is wrong, one phrase; for a file OK, empty or a note
};

struct mcard_verify_report {
  uint32_t checked = 0;
  uint32_t ok = 0;
  uint32_t missing = 0;
  uint32_t changed = 0;
  uint32_t unplayable = 0;
  uint32_t unreadable = 0;
  uint32_t not_regular = 0;
  uint32_t not_made = 0;  // snapshots recorded as missing; not among those checked
  std::string reason;  // why nothing (or not everything) could be checked
};

// Checks every file the record of folder lists, in the order recorded:
// present below the folder (reached without following any link), a
// regular file, same size and digest, and a video playable
// (mcard_playable.h); then each snapshot the exports recorded as missing
// (MCARD_VERIFY_NOT_MADE). A file whose digest a stopped export did not record
// yet is checked by its size and playability. Calls each(ctx, file) for
// each file as it is checked; the record is read a few rows at a time.
// Returns 0 when the files were checked (whatever was found; none when an
// export was stopped before its first file), or -1 with report->reason
// when the folder or its record cannot be read, or it has none.
using mcard_verify_fn = void (*)(void *ctx, const mcard_verify_file &file);
int mcard_verify(const std::string &folder, mcard_verify_fn each, void *ctx, mcard_verify_report *report);

// What the record of an export folder holds for the checkers of the
// digests' own tools (xxh128sum, sha256sum): every recorded file counted
// by its digest's algorithm or why it has none usable.
struct mcard_sums_report {
  uint32_t xxh128 = 0;   // files with an XXH3-128 digest
  uint32_t sha256 = 0;   // files with a SHA-256 digest
  uint32_t pending = 0;  // digest not recorded yet (an export was stopped)
  uint32_t other = 0;    // a digest this version does not know, or a name not below the folder
  std::string reason;    // why the record cannot be read
};

// Calls each(ctx, name, digest) for every file the record of folder holds
// with a digest of algorithm (MCARD_DIGEST_*; null calls nothing), in the
// order recorded, and counts every recorded file in *report. Only the
// record is read, a few rows at a time. Returns 0, or -1 with
// report->reason when the folder or its record cannot be read, or it has
// none.
using mcard_sums_fn = void (*)(void *ctx, const std::string &name, const std::string &digest);
int mcard_verify_sums(const std::string &folder, const char *algorithm, mcard_sums_fn each, void *ctx,
                      mcard_sums_report *report);

#endif  // EXPORT_MCARD_VERIFY_H
