// Internal to the export engine: the one owner of the file that a camera's
// recordings are being written to.
//
// The segment loop begins each segment (a gap of more than 30 seconds, or a
// segment that starts before the previous one ended, closes the file), adds
// its records (the first opens a file when one is due; a record whose time
// stamp lies outside its segment, with a few seconds of slack, or before
// the file's first record is refused as broken) and ends it (a whole
// segment adds its length, a broken one what it gave the file; the file is
// closed at the split length and after a broken segment). Inside a segment
// the file is split at the key frame at or before the split length of
// played time (the last one before it, judged by the distance between key
// frames; a key frame past it splits at once): that key frame opens the
// next file, which starts at its time. Closing names the
// file after its start time and the length it holds and moves it from the
// folder of temporaries into its day folder, or removes it when it holds
// nothing or could not be finished.
#ifndef EXPORT_MCARD_RECORDING_H
#define EXPORT_MCARD_RECORDING_H

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "export/engine/mcard_clock.h"
#include "export/engine/mcard_out.h"
#include "export/engine/mcard_rates.h"
#include "export/engine/mcard_sample.h"
#include "export/select/mcard_select.h"
#include "media/mp4_lib.h"
#include "storage/smss.h"

// The MP4 file being written and what its tracks were made from.
struct mcard_tracks {
  mp4_file *mp4 = nullptr;
  mp4_track *audio = nullptr;
  mp4_track *video = nullptr;
  mp4_h264 h264{};  // SPS and PPS of the file's first key frame
  mp4_aac aac{};    // the audio track's configuration
  mp4_sample mp4s{};
  // The feed's buffer being walked (mcard_rec_lend): records that lie in
  // it are written from there.
  const uint8_t *lent = nullptr;
  uint32_t lent_len = 0;
  bool write_failed = false;  // a write failed and was counted: the file cannot be finished
  bool have_origin = false;   // a sample was written; origin is its time stamp
  uint32_t origin = 0;
  bool audio_written = false;       // the audio track holds a frame
  std::vector<uint8_t> silence;     // one silent frame of the audio track's configuration
  bool silence_failed = false;      // it could not be made: gaps stay as they are
  // The clock track, when asked: its samples are gathered with the video
  // and written when the file is finished.
  bool clock = false;
  mcard_clock cues;
  mp4_track *text = nullptr;
};

struct mcard_recording {
  mcard_out *out = nullptr;
  std::string serial;
  uint32_t split_minutes = 30;
  std::vector<mcard_run> runs;  // the camera's planned continuous runs, in order
  mcard_rates rates;  // learnt from the start of each segment read

  // The file.
  mcard_tracks tracks;
  bool file_due = true;   // the next record opens a file
  std::string temp_name;  // in the folder of temporaries; empty when none
  int day = -1;           // the file's day folder while it is open
  std::string day_path;   // its path, for messages
  uint64_t file_start_ms = 0;  // the file's first segment start
  struct tm start_tm {};  // its local time
  uint64_t time_base = 0; // time stamp of the file's first record
  uint64_t last_ts = 0;   // of the last record written
  uint64_t bytes = 0;     // record bytes given to the file
  uint64_t duration = 0;  // ms the file holds
  std::vector<mcard_seg_key> file_segs;  // the segments it holds records of
  uint64_t last_key_ts = 0;  // the file's last key frame; 0 before its first
  uint64_t key_gap = 0;      // ms between the last two key frames; 0 unknown

  // A clip presents only [clip_from, clip_to) of the records' times. Until
  // a record reaches clip_from, those from the last key frame on are held
  // (copied): the file starts with the picture clip_from decodes from.
  bool clip = false;
  uint64_t clip_from = 0;
  uint64_t clip_to = 0;
  bool clip_begun = false;
  uint64_t clip_end = 0;  // where the open file's presented part ends, as far as known
  std::vector<std::pair<mcard_sample, std::vector<uint8_t>>> held;

  // The segment being added.
  smss_seg_info seg{};
  bool have_prev = false;
  uint64_t prev_end = 0;
  uint32_t cluster = 0;      // its cluster's number on the card
  uint32_t owner_field = 0;  // sort key of its cluster
  int32_t cid = 0;
  int32_t sid = 0;
  uint64_t seg_first_ts = 0;
  bool seg_written = false;  // it gave the file records
  uint64_t seg_from = 0;     // where the segment's part in the file begins: its start, or a split's key frame
  bool split_in_seg = false; // a split inside it opened the file
  bool stopped_at_split = false;  // the job was stopped when it split: the rest is dropped
};

// Ready for the first segment. split_minutes 0 means 30.
void mcard_rec_init(mcard_recording *rec, mcard_out *out, const std::string &serial, uint32_t split_minutes);

// Makes the export a clip of [from_ms, to_ms): see mcard_job::clip.
void mcard_rec_clip(mcard_recording *rec, uint64_t from_ms, uint64_t to_ms);

// The segments the camera's export reads: each file's header room is sized
// from the part of its run it can hold (without them, the writer's default).
void mcard_rec_plan(mcard_recording *rec, const std::vector<mcard_seg_ref> &segs);

// Begins a segment of the cluster numbered cluster on the card (cid, sid
// name it in messages).
void mcard_rec_begin(mcard_recording *rec, const smss_seg_info &seg, uint32_t cluster, uint32_t owner_field,
                     int32_t cid, int32_t sid);

// Whether a record stamped ts may belong to the segment being added: inside
// it (with a few seconds of slack) and not before the open file's first
// record.
bool mcard_rec_stamp_fits(const mcard_recording *rec, uint64_t ts);

// Whether ts lies inside the segment being added, with the same slack.
bool mcard_rec_stamp_fits_segment(const mcard_recording *rec, uint64_t ts);

// Adds one record of the segment. Returns 0 (also when no file could be
// opened: the record is dropped); -1 for a broken record; -2 when writing
// failed (counted in the job's result).
int mcard_rec_add(mcard_recording *rec, const mcard_sample &s);

// The records of the next mcard_rec_add calls that lie in [data, data +
// len) are handed to the file by reference: those bytes stay unchanged
// until mcard_rec_settle.
void mcard_rec_lend(mcard_recording *rec, const uint8_t *data, uint32_t len);

// Writes what the file holds by reference and ends the loan; call before
// the lent bytes are released or changed. Returns 0, or -2 when writing
// failed (counted in the job's result, as for a record).
int mcard_rec_settle(mcard_recording *rec);

// Ends the segment: whole (complete) or cut short.
void mcard_rec_end(mcard_recording *rec, bool complete);

// Closes the file, if any: dated by its last record (the recording's end),
// renamed into place (and recorded in the export folder's record) or
// removed.
void mcard_rec_finish(mcard_recording *rec);

// Whether the segment seg would go on the open file (no gap before it, the
// file not yet at its split length): what a stop that finishes the file
// still exports.
bool mcard_rec_continues(const mcard_recording *rec, const smss_seg_info &seg);

// Closes the file, if any, and removes it: a stop at once leaves no file
// cut short of its planned end.
void mcard_rec_abandon(mcard_recording *rec);

// Hands s to the MP4 writer, making its track first (SPS and PPS from the
// first key frame; the AAC configuration from the first audio frame's ADTS
// header, else the cameras' default). Video before the first key frame is
// dropped. Sound is kept continuous: an audio track that starts after the
// file's first sample begins with silent frames from there, and a pause
// between two audio frames is filled with silent frames one frame apart,
// so that no frame lasts longer than its 1024 samples; the card's frames
// keep their times. Returns 0; -1 for a record the writer cannot take; -2 when
// writing failed (counted in out's result).
int mcard_data_save_mp4(mcard_tracks *t, const mcard_sample &s, uint64_t time_base, mcard_out *out);

// Writes the clock track of the cues gathered (time_base is the wall-clock
// ms of time 0), after the other tracks. Returns 0 (also when the track
// could not be made: logged, the file stays whole without it), or -2 when
// writing failed (counted in out's result).
int mcard_clock_write(mcard_tracks *t, uint64_t time_base, mcard_out *out);

// Collects the SPS and PPS of a key frame into h264. Returns 0 or -1.
int mcard_read_sps_pps(mp4_h264 *h264, mp4_sample *sample);

// Puts the cameras' AudioSpecificConfig (AAC LC, 16000 Hz, mono) into aac.
// Returns 0 or -1.
int mcard_aac_config(mp4_aac *aac);

// Saves s's key frame as a JPEG named after start_ms, with an EXIF block of
// the picture's time (s's time stamp, which also dates the file) and the
// camera's serial, in the camera's snapshot folder of that day ("(1)" and on before the extension when the
// name is taken, as for videos), and records it with its digest and the
// segment key it was taken from (when given). Returns 0; -1 when the frame
// gives no picture (damage on the card); -2 when a folder or file failed
// (counted in out's result).
int mcard_data_save_snapshot(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_sample &s,
                             const mcard_seg_key *key = nullptr);

// A snapshot of the marked segment key, starting at start_ms, that could
// not be made: counted in out's result and progress, and recorded in the
// folder's record as missing under the name it would have had.
void mcard_snapshot_missing(mcard_out *out, const std::string &serial, uint64_t start_ms, const mcard_seg_key &key);

// The snapshot file name of a picture taken at local time t, with
// "(counter)" before the extension when counter is not 0.
std::string mcard_snapshot_name(const struct tm &t, int counter);

// Writes len bytes as a file in the folder day: to a fresh temporary
// first, dated mtime_ms, then renamed into place under name_of(0), or
// name_of(1) and on when that is taken (never replacing a file or link,
// never following one). A write that fails leaves nothing. Returns 0 with
// the name given in *final_name, or -1 after counting the failure in out's
// result.
int mcard_file_save(mcard_out *out, int day, std::string (*name_of)(const struct tm &, int), const struct tm &t,
                    const void *data, uint32_t len, uint64_t mtime_ms, std::string *final_name);

// Dates the temporary temp (in the folder of temporaries) unix_ms, the time
// its content shows, so that file managers sort exported files as
// recorded. A failure is logged as a warning: the file itself is whole.
void mcard_set_file_time(mcard_out *out, const std::string &temp, uint64_t unix_ms);

#endif  // EXPORT_MCARD_RECORDING_H
