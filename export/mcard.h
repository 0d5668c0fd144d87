// The card export engine: finds camera cards, lists the cameras whose
// recordings are on them, and exports each camera's recordings below a
// folder as MP4 files and JPEG snapshots.
//
// Entry: mcard_export runs one whole export job and returns when it is over,
// with a result that says what was written and what failed; mcard_tool is
// the desktop client's entry over it (progress and cancel:
// export/engine/mcard_progress.h, or the job's own cancel flag). mcard_create and
// mcard_destroy are also used on their own to learn whether a card is
// present (the card count of the module).
//
// Concurrency: everything a job works with lives in (or hangs off) its own
// card module and its export folder record: the device bounce buffer, the
// segment buffers, the target serial, the listing file, the result. A card
// check (its own module) can therefore run while a job runs without
// touching the job's state. While a camera is exported, a thread of the job
// reads the card ahead of the thread that writes (export/engine/mcard_feed.h). Each
// job reports to and is stopped through its own progress record
// (mcard_job::progress); one export job runs at a time in a process (the
// folder of temporaries is per process).
//
// Failures are logged under the module tag "unknown" where they happen and
// counted in the job's result (mcard_export), which tells a full export
// from a partial one; mcard_tool keeps its old answer (always 0).
#ifndef EXPORT_MCARD_H
#define EXPORT_MCARD_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/len_str.h"
#include "export/select/mcard_listing.h"
#include "export/select/mcard_select.h"
#include "storage/smss.h"

struct os_volume;
struct mcard_out;

// At most this many cards per module, and camera serials per card.
constexpr uint32_t MCARD_MAX_CARDS = 8;
constexpr uint32_t MCARD_MAX_SERIALS = 8;
// A camera serial: '1' and 12 characters of base-32 text, no terminator.
constexpr uint32_t MCARD_SN_LEN = 13;
// Recording minutes after which an output file is closed, when not set.
constexpr uint32_t MCARD_SPLIT_MINUTES = 30;
// As split minutes: files end only at gaps.
constexpr uint32_t MCARD_SPLIT_NEVER = UINT32_MAX;

// What to export of one camera, as indexes into its sorted recording
// cluster list and into the first and last cluster's segments.
struct mcard_job_args {
  int32_t cid_s;
  int32_t cid_e;
  int32_t sid_s;
  int32_t sid_e;
  uint32_t split_min;  // recording minutes per output file; 0 means 30, MCARD_SPLIT_NEVER never
  int32_t no_clock;    // non-zero: files get no track of the camera's clock time
  char path[256];      // export folder, zero-terminated, at most 255 characters
  char fmt[8];         // output format, zero-terminated: "mp4"
};

// Which camera mcard_mount mounts: its serial and the drive of its card.
struct mcard_mount_param {
  char sn[MCARD_SN_LEN + 3];  // 13 characters followed by zero bytes
  char disk_sym;
};

struct mcard_sn_node;

// A camera's clusters of one type, pointing into the card node's cluster
// descriptor array.
struct mcard_cls_list {
  uint32_t type;        // 1 recording clusters, 2 the second kind
  uint32_t count;
  uint64_t data_size;   // sum of the descriptors' data_size
  mcard_sn_node *owner;
  smss_cluster_desc **items;
};

struct mcard_mnode;
class mcard_job_progress;

// One mounted camera of a card.
struct mcard_sn_node {
  mcard_mnode *mnode;  // the owning card node
  mcard_sn_node *next;
  mcard_sn_node *prev;
  char sn[MCARD_SN_LEN];
  len_str sn_str;      // view of sn, length 13 (not owned)
  mcard_cls_list cls1;  // recording clusters, sorted by their owner field
  mcard_cls_list cls2;
};

// A camera serial found on a card.
struct mcard_sn_entry {
  uint32_t cls_cnt;
  uint32_t sn_len;  // always 13
  char sn[MCARD_SN_LEN];
};

struct mcard_mod;

// One card accepted by the search.
struct mcard_mnode {
  mcard_mnode *prev;  // the module's ring of cards
  mcard_mnode *next;
  mcard_mod *mod;     // the owning module
  struct {
    uint32_t counts;
    mcard_sn_node *list;
  } sn_nodes;         // mounted cameras
  uint32_t cls_cap;   // card size / 128 MiB + 1
  uint32_t cls_cnt;
  smss_cluster_desc *cls_arr;
  uint32_t sn_cnt;
  mcard_sn_entry sn_arr[MCARD_MAX_SERIALS];  // in order of first recording cluster
  uint32_t sn_total;  // serials on the card, those beyond the first 8 too
  smss_stor_info stor_info;
  mcard_job_args args;  // of the camera being exported
  smss_dev *stor;
  char disk_sym;
  os_volume *dev;       // the opened volume, or null
  uint64_t bytes_read;  // from the card so far (one thread reads at a time)
  bool read_medium;     // the last failed read failed on the medium (not a removed card)
  // Non-zero once the card has gone away (mcard__card_gone); every later
  // read and write then fails at once, as a missing device's (ENODEV).
  // Set by the thread that reads, read by the job's: mcard_card_removed.
  int32_t removed;
  bool eio_run;       // reads have failed with EIO since the last good one
  uint64_t eio_from;  // where the first of them began
};

// A drive that was looked at and not taken, or taken only in part.
enum : int32_t {
  MCARD_NOTE_OPEN = 1,        // cannot be opened; err is the errno
  MCARD_NOTE_TOO_SMALL = 2,   // smaller than any camera card
  MCARD_NOTE_NOT_CAMERA = 3,  // no camera store on it
  MCARD_NOTE_CAMERAS = 4,     // more cameras than are exported; err is how many
  MCARD_NOTE_SCANNED = 5,     // header damaged: clusters found by scanning, read-only
  MCARD_NOTE_PARTIAL = 6,     // ends before its store: read as far as it goes, read-only
};
struct mcard_card_note {
  char disk_sym;
  int32_t kind;  // MCARD_NOTE_*
  int32_t err;
};
constexpr uint32_t MCARD_MAX_NOTES = 24;

// One card search and everything an export job on it works with.
struct mcard_mod {
  mcard_mnode *mnodes;  // ring, in the order the cards were found
  uint32_t mnode_cnt;
  char disk_syms[MCARD_MAX_CARDS];  // letter of the n-th card found
  uint32_t *sn_cnts;                // serials per card, in list order

  uint8_t *bounce;      // MCARD_BUF_SIZE: sector-aligned device I/O
  uint8_t *seg_buf;     // MCARD_BUF_SIZE: one segment at a time
  uint32_t seg_len;     // bytes last read into seg_buf
  len_str target_sn;    // serial of the camera being mounted and exported
  FILE *listing;        // the segment listing file's temporary, or null
  int listing_dir;      // with listing: the folder of both names
  char listing_temp[64];    // the temporary's name there
  char listing_name[256];   // and the listing file's
  uint32_t listing_cnt;
  mcard_out *out;       // the job's export folder; null outside a job
  const mcard_selection *sel;  // what the job exports; null: everything
  bool planning;              // mounts only plan: the listing file is left alone
  bool planned;               // the job planned its selection: totals below
  uint32_t planned_segments;
  uint64_t planned_bytes;
  mcard_card_note notes[MCARD_MAX_NOTES];  // what the search could not take
  uint32_t note_cnt;
};

// One sentence per line for each note of the module's search, and (when
// exporting) for the cards after the first, which a job does not export:
// for people, naming each drive's path.
std::string mcard_card_notes(const mcard_mod *mod, bool exporting);

// The path of the card with that drive letter, for people.
std::string mcard_card_path(char disk_sym);

// "" when each camera sel names is on one of the module's first cards
// (serials in any case); else one sentence naming those that are not and
// the cameras each of these cards holds.
std::string mcard_cameras_missing(const mcard_mod *mod, const mcard_selection &sel, uint32_t cards);

// One export job: the selected recordings of the first card found.
struct mcard_job {
  std::string folder;  // the export folder ("" the current directory)
  // A second export folder that gets a copy of each file as it is finished,
  // with its own record, lock and report; "" none. The card is read once.
  // Not with new_only: the two folders' records may hold different files.
  std::string copy_folder;
  // Cameras and time range (default: everything). Its skip-list is the
  // job's own: filled from the folder's record when new_only is set.
  mcard_selection select;
  // Only what the folder does not hold (or held) from this card, as its
  // record (.mcard/record.db) lists.
  bool new_only = false;
  // Seconds to wait for another export into the same folder to end.
  uint32_t wait_seconds = 60;
  // The algorithm of the files' digests in the record: "xxh128" (XXH3-128)
  // or "sha256"; empty for the default, XXH3-128.
  std::string digest;
  // Each file gets a subtitle track of the camera's local date and time.
  bool clock = true;
  // Recording minutes after which a file is split (at the key frame at or
  // before); MCARD_SPLIT_NEVER: only at gaps.
  uint32_t split_minutes = MCARD_SPLIT_MINUTES;
  // One file per camera of exactly select's from and to (both set), not
  // re-encoded: from the key frame at or before from, its edit list
  // presenting from to to; split only where the recording pauses over
  // 30 s. Its segments stay out of the skip-list: new_only exports them
  // again whole.
  bool clip = false;
  // Each file, once written, is read back from the disk (not the system's
  // cache) and checked against its digest; a file that differs is a failure.
  bool verify = false;
  // After the files, the folder gets report.json and report.html: what this
  // export wrote from the card, for handing it over (export/record/mcard_handover.h).
  bool report = false;
  std::string program;  // the program's name and version, as the report names it
  // The job's progress record: the caller makes one per job, reads it and
  // asks the job to stop through it (export/engine/mcard_progress.h); may be null.
  mcard_job_progress *progress = nullptr;
  // Set non-zero (from any thread, or a signal handler) to stop after the
  // file being written, as progress->cancel does; may be null.
  const std::atomic<int> *cancel = nullptr;
  // Called on the job's thread after each segment with the result so far;
  // may be null.
  void (*observer)(void *ctx, const struct mcard_result &so_far) = nullptr;
  void *observer_ctx = nullptr;
};

// How a job ended.
enum mcard_outcome : int32_t {
  MCARD_OUTCOME_DONE = 0,       // everything that could be read was written
  MCARD_OUTCOME_CANCELLED = 1,  // stopped on request
  MCARD_OUTCOME_FAILED = 2,     // something readable was not written
  MCARD_OUTCOME_NO_CARD = 3,    // no camera card found
  MCARD_OUTCOME_CARD_REMOVED = 4,  // the card went away during the job
};

// The job's reason when the card went away (MCARD_OUTCOME_CARD_REMOVED).
constexpr const char *MCARD_CARD_REMOVED_TEXT = "The card was removed";

// The job's reason when files failed and nothing else is to blame.
constexpr const char *MCARD_FILES_FAILED_TEXT = "Some files could not be written; see the log.";

// What a job did with one camera.
struct mcard_camera_result {
  std::string serial;
  uint32_t files_planned = 0;  // files its selection makes when every segment reads well
  uint32_t files_written = 0;
  uint32_t snapshots_written = 0;
  uint32_t failures = 0;  // the export's own failures (mcard_result's first group) at this camera
  bool started = false;
  bool finished = false;  // ran to its end (not stopped before)
};

// What a job did. Failures of the export (the first group) make the
// outcome failed; damage on the card (the second) is only counted.
struct mcard_result {
  int32_t outcome;  // mcard_outcome
  uint32_t cards_found;
  std::string cards_note;  // mcard_card_notes of the search
  uint32_t cameras_total;
  uint32_t cameras_done;
  std::vector<mcard_camera_result> cameras;  // each selected camera, in export order, once planned
  uint32_t recordings_skipped;  // cameras without recordings
  uint32_t segments_done;  // of all cameras, exported whole or not
  uint64_t bytes_done;     // their recording bytes
  uint32_t segments_selected;   // segments the selection takes
  uint64_t bytes_selected;      // and their data
  uint64_t card_bytes_read;     // read from the exported card, its survey included
  uint32_t files_written;
  uint32_t snapshots_written;
  uint32_t temps_removed;  // files that stopped exports had left
  uint32_t files_adopted;  // finished files a stopped export left unrecorded: recorded, not written again
  // The export's own failures.
  uint32_t folders_failed;  // a folder not made, or a link in its place
  uint32_t files_failed;    // a file not created
  uint32_t writes_failed;
  int32_t write_errno;      // of the first failed write
  uint32_t renames_failed;
  uint32_t manifest_failed;  // files not recorded (or their digest not) in the folder's record
  uint32_t verify_failed;    // files that read back from the disk differ from what was written
  uint32_t files_verified;   // files read back from the disk and found as written (job.verify)
  std::vector<std::string> verify_mismatched;  // names of the files that differ, as recorded
  uint32_t report_failed;    // the report asked for could not be written
  bool report_written;       // report.json and report.html were written
  int32_t disk_full;        // non-zero: the export stopped at a full disk
  std::string first_failure;  // "path: why" of the first of them that names a file or folder
  // Damage on the card.
  uint32_t clusters_skipped;  // clusters the card's listing could not load
  uint32_t segments_unreadable;
  uint32_t records_broken;    // byte ranges of segments skipped at broken records
  uint64_t bytes_lost;        // bytes of recordings that could not be read or taken
  uint32_t clusters_repaired; // clusters whose summaries the export repaired on the card
  uint32_t snapshots_failed;  // key frames that did not decode
  bool camera_unknown;  // a selected camera is not on the card (the reason names the card's cameras)
  std::string reason;  // why the job failed (or was stopped before it began), one sentence, or empty
  // With job.copy_folder, one entry: what that folder got (files and
  // snapshots written) and what failed there, in the fields above; its
  // failures fail the job (mcard_result_failed) but never stop it.
  std::vector<mcard_result> copy;
};

// Runs one export job into result (zero-filled first). The export folder
// is checked before the card is read. Returns result->outcome.
int mcard_export(const mcard_job &job, mcard_result *result);

// A file an export would write.
struct mcard_preview_file {
  std::string camera;
  std::string name;  // below the export folder
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;
  uint64_t bytes = 0;  // about its size: the media its segments hold, silence across pauses, its header
  uint32_t segments = 0;
};

// What a job would do (a dry run).
struct mcard_preview {
  int32_t outcome = MCARD_OUTCOME_DONE;  // DONE, FAILED or NO_CARD
  uint32_t cards_found = 0;
  std::string cards_note;
  std::string reason;  // why it failed, one sentence
  bool camera_unknown = false;  // as in mcard_result
  std::vector<mcard_preview_file> files;  // in the order the export writes them
  std::vector<mcard_preview_file> snapshots;  // likewise; duration and bytes 0, one segment
  // The card as the job plans it (export/select/mcard_listing.h): its selected
  // cameras with what they would export; empty without a plan.
  std::vector<mcard_listing_card> listing;
};

// Plans the job and names the files it would write (names already taken
// in the folder get the counter the export would give them) without
// writing anything below the folder. The card is read as the export reads
// it: to leave it untouched, open cards read-only first
// (os_volume_set_read_only). Returns preview->outcome.
int mcard_export_preview(const mcard_job &job, mcard_preview *preview);

// Non-zero when the result counts a failure of the export itself.
int mcard_result_failed(const mcard_result *result);

// Runs one export job: every recording of every camera of the first card
// found, into the folder given by "-path" (see mcard_args_parse). Returns 0
// when the job ran, whatever it exported, also when no card module could be
// created. progress (may be null) is the job's record (mcard_job::progress).
int mcard_tool(int argc, char **argv, mcard_job_progress *progress = nullptr);

// The 13-entry argument vector the desktop client hands mcard_tool for an
// export into folder.
std::vector<std::string> mcard_tool_args(const std::string &folder);

// Fills args->path from the argument vector: the folder after the first
// "-path" (cut to 255 characters); with only the program name, the default
// export folder (the setting MCARD_DEFAULT_PATH, else $HOME, else "."),
// with a warning. Nothing else is read. Returns 0.
int mcard_args_parse(mcard_job_args *args, int argc, char **argv);

// Searches the cards. Returns the module (card count 0: no card found), or
// null on failure (out of memory, more than 8 cards).
mcard_mod *mcard_create();

// Releases the module, its cards and its buffers. Returns 0, or -1 for null.
int mcard_destroy(mcard_mod *mod);

// Copies args into the card node (split_min 30 when 0). Returns 0, or -1
// when either is null.
int mcard_job_args_set(mcard_mnode *mnode, const mcard_job_args *args);

// Checks the card node's job (format "mp4", path and format lengths) and
// exports its camera. Returns the export's result, or -1.
int mcard_data_save(mcard_mnode *mnode);

// Whether the card node's card went away (safe from any thread).
inline bool mcard_card_removed(const mcard_mnode *mnode) {
  return __atomic_load_n(&mnode->removed, __ATOMIC_ACQUIRE) != 0;
}

// Releases the mounted cameras of the card node and clears the module's
// target serial. Returns 0, or -1 for null.
int mcard_node(mcard_mnode *mnode);

#endif  // EXPORT_MCARD_H
