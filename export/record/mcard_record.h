// The record room: what an export folder holds and proves (this record,
// the older JSON record in mcard_manifest.h), the digests and read-back of
// its files (mcard_digest.h, mcard_hash.h, mcard_verify.h), whether a file
// plays (mcard_playable.h) and the hand-over report (mcard_handover.h). It
// promises that nothing is recorded as finished that was not written whole.
// It may call core/, platform/, storage/, media/, SQLite and xxHash, the
// select room's descriptors (mcard_select.h) and the engine's time
// formatting (mcard_time.h); never the engine's writing or the browse room.
//
// The record of what an export folder holds: an SQLite database,
// DIR/.mcard/record.db.
//
// Per card and camera, every file an export finished: its name below the
// export folder, kind (video or snapshot), size, length, digest with the
// name of its algorithm, when it was recorded, and the card's segments it
// was made from. A sync export ("--new-only") leaves out the segments of
// recorded videos, also those of files the user deleted since; `mcard
// verify` checks the files against it.
//
// A file is recorded in one transaction once it has its final name; its
// digest follows in a second one when it has been read back (until then
// the digest is empty: "pending"). The database keeps a rollback journal,
// since export folders live on USB sticks and network shares too, and
// carries its layout's version in PRAGMA user_version.
//
// A folder that holds only the JSON record of older versions
// (DIR/.mcard/manifest.json, export/record/mcard_manifest.h) is taken over by the
// first export: read once into the database, and left as it is.
//
// Only the export that holds the folder's lock (DIR/.mcard/lock) writes;
// readers (verify, a dry run) read in short transactions. Calls on one
// open record may come from several threads.
#ifndef EXPORT_MCARD_RECORD_H
#define EXPORT_MCARD_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "export/select/mcard_select.h"

enum mcard_file_kind : int32_t {
  MCARD_KIND_VIDEO = 0,
  MCARD_KIND_SNAPSHOT = 1,
};

// The digest algorithms files are recorded with (export/record/mcard_hash.h).
constexpr char MCARD_DIGEST_XXH128[] = "xxh128";  // XXH3-128, the default
constexpr char MCARD_DIGEST_SHA256[] = "sha256";

struct mcard_record_file {
  std::string card;    // mcard_card_identity
  std::string serial;  // the camera
  std::string name;    // below the export folder, '/' between the parts
  int32_t kind = MCARD_KIND_VIDEO;
  uint64_t size = 0;
  uint64_t duration_ms = 0;    // 0 for a snapshot
  std::string digest;          // lower-case hex; empty while pending
  // MCARD_DIGEST_*; while pending, the one to take (empty: the export's).
  std::string digest_algorithm;
  int64_t written_ms = 0;      // UTC ms when recorded; 0 unknown (taken over)
  std::vector<mcard_seg_key> segments;
  // Read back by mcard_record_each: where its earliest segment starts (UTC
  // ms; 0 none); the file may start later, inside that segment.
  uint64_t first_segment_ms = 0;
};

struct mcard_record;

// Whether a recorded name stays below the export folder: relative, no
// empty, "." or ".." part.
bool mcard_name_below(const std::string &name);

// The record's place below the export folder.
constexpr char MCARD_RECORD_DIR[] = ".mcard";
constexpr char MCARD_RECORD_FILE[] = "record.db";

// Opens the record of the export folder root. writer: the database is
// made when missing (.mcard too), taking over manifest.json; the caller
// holds the folder's lock. Otherwise nothing is written: a folder without
// a database is read from its manifest.json into memory. No link is
// followed and what is not a regular file is refused. Returns 0 with *out
// set, or -1 with the reason in *why (one phrase naming the file); errno
// ENOENT when a reader finds neither.
int mcard_record_open(int root, bool writer, mcard_record **out, std::string *why);

// Closes the record; null does nothing.
void mcard_record_close(mcard_record *r);

// Records files in one transaction, as given (digest empty: pending, to
// be taken with digest_algorithm). A file recorded before under the same
// name (deleted by the user and written again) is replaced. Returns 0, or -1 with *why (errno ENOSPC
// when the disk is full).
int mcard_record_add(mcard_record *r, const std::vector<mcard_record_file> &files, std::string *why);

// Sets the digest of the recorded file name. Returns 0, or -1 with *why.
int mcard_record_set_digest(mcard_record *r, const std::string &name, const std::string &algorithm,
                            const std::string &digest, std::string *why);

// Whether a file of kind of the card's camera holds the segment key:
// 1 yes, 0 no, -1 the record cannot be read (*why).
int mcard_record_has_segment(mcard_record *r, const std::string &card, const std::string &serial, int32_t kind,
                             const mcard_seg_key &key, std::string *why);

// Whether a file of that name is recorded: 1 yes, 0 no, -1 (*why).
int mcard_record_has_name(mcard_record *r, const std::string &name, std::string *why);

// Whether any file of the card is recorded: 1 yes, 0 no, -1 (*why).
int mcard_record_has_card(mcard_record *r, const std::string &card, std::string *why);

// Calls fn(ctx, file) for each recorded file (segments left out) in the
// order they were recorded, or only those whose digest is pending; a few
// hundred rows are read at a time, so that memory stays small and writers
// are not held up. fn returns false to stop. Returns 0, or -1 with *why.
using mcard_record_fn = bool (*)(void *ctx, const mcard_record_file &file);
int mcard_record_each(mcard_record *r, bool pending_only, mcard_record_fn fn, void *ctx, std::string *why);

// Records that a file of kind (a snapshot) could not be made from the
// segment file.segments[0]: under the name it would have had, until a file
// of that segment is recorded. Returns 0, or -1 with *why.
int mcard_record_add_missing(mcard_record *r, const mcard_record_file &file, std::string *why);

// Calls fn(ctx, file) for each file recorded as missing (name, kind, card,
// serial and when it was recorded filled in), by name; fn returns false to
// stop. Returns 0, or -1 with *why.
int mcard_record_each_missing(mcard_record *r, mcard_record_fn fn, void *ctx, std::string *why);

#endif  // EXPORT_MCARD_RECORD_H
