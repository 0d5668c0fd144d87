// Internal to the export engine: the export folder of one job and the files
// made below it.
//
// Nothing below the folder is followed if someone else planted a link
// there: every folder and file is made relative to an open folder, without
// following links. Files are first written in this process's own folder of
// temporaries, ".mcard-PID.tmp" in the export folder (only this user may
// enter it), and then renamed into place; so two exports into one folder
// never touch each other's files, and temporaries that an export killed
// part-way left behind are recognised and removed by the next one.
//
// An export holds the folder's lock (DIR/.mcard/lock: an fcntl lock, as
// older versions take it, and a flock one, as scripts do) from before it
// reads the folder's record until it ends, so that exports into one folder
// follow one another and each plans from what the one before recorded.
#ifndef EXPORT_MCARD_OUT_H
#define EXPORT_MCARD_OUT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "export/mcard.h"
#include "export/record/mcard_digest.h"
#include "export/record/mcard_handover.h"
#include "export/engine/mcard_progress.h"
#include "export/record/mcard_record.h"

struct mcard_snapshot_worker;

struct mcard_out {
  std::string folder;     // as the job named it ("" the current directory)
  int root = -1;          // the export folder
  int temp = -1;          // this process's folder of temporaries
  std::string temp_name;  // its name in the export folder
  char temp_path[64] = "";  // a path naming it, for writers that open by name
  uint64_t next_temp = 0;
  mcard_result *result = nullptr;
  int lock = -1;            // DIR/.mcard/lock, held while open
  mcard_record *record = nullptr;  // the folder's record
  std::string card;         // identity of the card being exported
  const mcard_job *job = nullptr;  // its cancel flag and observer
  // The job's progress record, or one nobody reads when the job gives none
  // (set by mcard__out_open).
  mcard_job_progress *progress = &unwatched;
  mcard_job_progress unwatched;
  mcard_digest *digest = nullptr;  // records finished files; started with the first
  std::string digest_algorithm;  // of the files this export writes
  // Makes the snapshots' pictures beside the copy (mcard_snapshot.h):
  // started with the first, ended by mcard__out_close.
  mcard_snapshot_worker *snapshots = nullptr;
  std::string device;       // the card's device or image, for the report
  uint64_t started_ms = 0;  // UTC: when the folder became this export's
  std::vector<mcard_pause> pauses;   // bridged inside files so far, for the report
  mcard_out *copy = nullptr;         // the job's second folder, open; or null
  const mcard_out *first = nullptr;  // of the second folder: the first, which it must not be
};

// Tells the job's observer, if any, the result so far.
void mcard__out_observe(const mcard_out *out);

// True once the job was asked to stop (its own flag, or its progress
// record's cancel).
bool mcard__out_cancelled(const mcard_out *out);

// Makes the export folder when missing, opens it and takes its lock: while
// another export holds it, the progress record says so (waiting) and the
// lock is tried again until it is free, the job is cancelled or
// job->wait_seconds have passed. Then removes what dead exports left,
// opens the folder's record (taking over an old manifest.json), takes the
// digests that a stopped export left pending and makes the folder of
// temporaries. Returns 0; 1 when cancelled while waiting; or -1 with
// result->reason set (also for a damaged record, which an export must not
// overwrite, and for a digest algorithm this version does not know).
int mcard__out_open(mcard_out *out, const std::string &folder, mcard_result *result);

// Waits until every finished file's digest is recorded (their failures are
// then in the result), closes the record, removes the folder of
// temporaries (and anything left in it), gives the lock back and closes.
void mcard__out_close(mcard_out *out);

// Opens SERIAL/KIND/YYYY-MM-DD below the export folder, making each level
// that is missing; a level that is a link is refused. Returns the folder's
// descriptor, or -1 with the level that failed in failed (its path for
// messages) after counting a folder failure.
int mcard__out_day(mcard_out *out, const char *serial, const char *kind, const struct tm &day, std::string *failed);

// Records the video name, just put into the day folder day (day_name below
// the camera's video folder), in the folder's record with its size,
// duration and segments, in one transaction before the export goes on; its
// SHA-256 is taken and recorded by the digest worker (mcard_digest.h)
// meanwhile. A failure is logged and counted in the result, at the latest
// by mcard__out_close.
void mcard__out_record(mcard_out *out, const std::string &serial, int day, const std::string &day_name,
                       const std::string &name, uint64_t duration_ms, const std::vector<mcard_seg_key> &segs);

// Copies the file just put into place as name in the folder day (below
// serial/kind/, the day of day_tm) and recorded as f, into the same place
// below out->copy (the next free counter of name_of when the name is
// taken there), block by block; records it in that folder's record and has
// its digest taken from the copy itself, as for a file written there.
// Nothing without a second folder or once its disk is full. Failures are
// logged and counted in the second folder's result only.
void mcard__out_copy(mcard_out *out, int day, const std::string &name, const mcard_record_file &f, const char *kind,
                     const struct tm &day_tm, uint64_t mtime_ms, const std::function<std::string(int)> &name_of);

// Finds the files the plans would write that are in the folder already
// but not in its record: finished and put in place by an export that was
// killed (or lost its power) before it could record them. A file counts as
// such when it has the planned name (or one of its "(N)" names), is a
// regular file, playable, and its header's start and length match the
// plan's. Each is recorded (its digest taken meanwhile) instead of being
// written again: its segments leave the plan and go into sel's skip-list.
// Returns the files recorded so; failures are logged and counted.
uint32_t mcard__out_adopt(mcard_out *out, mcard_selection *sel, std::vector<struct mcard_camera_plan> *plans);

// Records a file whose size and digest are known (a snapshot), in one
// transaction. Returns 0, or -1 after logging and counting the failure.
int mcard__out_record_file(mcard_out *out, const mcard_record_file &file);

// With the job's verify, reads the file just put into place as name in the
// folder day and recorded as f (its digest known) back from the disk and
// compares it with f's digest; a mismatch, or a file that cannot be opened,
// counts as a file not read back as written.
void mcard__out_read_back(mcard_out *out, int day, const std::string &name, const mcard_record_file &f);

// A fresh name in the folder of temporaries, such as "cid5_sid0_3.mp4".
std::string mcard__out_temp_name(mcard_out *out, const char *stem, const char *ext);

// A file error during the export: counted in its class (errno ENOSPC also
// as the disk being full, which ends the job). what names the class, path
// the file at fault, relative to the export folder ("" when none is known).
enum mcard_fail_class { MCARD_FAIL_CREATE, MCARD_FAIL_WRITE, MCARD_FAIL_RENAME };
void mcard__out_failed(mcard_out *out, mcard_fail_class what, int err, const std::string &path);

// Keeps "path: why" as the job's first failure, for the summary (path
// relative to the export folder).
void mcard__out_blame(mcard_out *out, const std::string &path, const std::string &why);

// True once the disk was found full (also by the digest worker): nothing
// more can be written.
bool mcard__out_full(const mcard_out *out);

#endif  // EXPORT_MCARD_OUT_H
