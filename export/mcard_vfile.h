// Internal to the export engine: the output side of a recording export.
// One mcard_vfile follows one camera's export: the MP4 file being written,
// its tracks and codec records, and where in the recording it stands.
#ifndef EXPORT_MCARD_VFILE_H
#define EXPORT_MCARD_VFILE_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/len_str.h"
#include "export/mcard_out.h"
#include "export/mcard_sample.h"
#include "media/mp4_lib.h"
#include "storage/smss.h"

struct mcard_vfile {
  mp4_file *mp4;
  mp4_track *audio;
  mp4_track *video;
  mp4_h264 h264;  // SPS and PPS of the file's first key frame
  mp4_aac aac;    // the audio track's configuration

  mcard_out *out;         // the export folder and the job's result
  const char *fmt;        // "mp4"
  const len_str *serial;  // the camera's serial
  uint32_t owner_field;   // sort key of the current cluster (bytes 8 to 11)

  struct tm start_tm;  // local time of the file's first segment start
  uint64_t time_base;  // time stamp of the file's first record
  mp4_sample mp4s;
  mcard_sample sample;      // the current record
  smss_seg_info seg;        // the current segment
  smss_seg_info seg_prev;   // the previous one

  int32_t new_file;  // the next segment's first record opens a file
  uint64_t duration;      // ms of the segments completed in this file
  uint64_t minutes;       // duration / 60000
  uint64_t sample_bytes;  // record bytes since the file was opened
  uint64_t seg_first_ts;  // time stamp of the current segment's first record
  uint64_t last_ts;       // time stamp of the last record written
  bool seg_written;       // the current segment has records in the file
  int32_t cid;
  int32_t sid;
  std::string temp_name;  // in the folder of temporaries; empty when none
  int day = -1;           // the file's day folder, while a file is open
  std::string day_path;   // its path, for messages
};

// Opens the output file for the current segment and record (directories
// made as needed). Leaves no file open when that fails.
void mcard_file_create(mcard_vfile *vfile);

// Closes the output file, if any, and gives it its final name after its
// start time and length, or deletes it when it received no records. A file
// the writer cannot finish is removed. Always leaves the state ready for a
// new file.
void mcard_file_destroy(mcard_vfile *vfile);

// Hands the current record to the MP4 writer, creating its track first.
// Records are dropped while no file is open. Returns 0; -1 for a record the
// writer cannot take; -2 when writing failed (counted in the job's result).
int mcard_data_save_mp4(mcard_vfile *vfile);

// Collects the SPS and PPS of a key frame into h264. Returns 0 or -1.
int mcard_read_sps_pps(mp4_h264 *h264, mp4_sample *sample);

// Puts the cameras' AudioSpecificConfig (AAC LC, 16000 Hz, mono) into aac.
// Returns 0 or -1.
int mcard_aac_config(mp4_aac *aac);

// Saves the current record's key frame as a JPEG beside the recordings.
// Returns 0; -1 when the frame gives no picture (damage on the card); -2
// when a folder or file failed (counted in the job's result).
int mcard_data_save_snapshot(mcard_vfile *vfile);

// Writes len bytes as the file name in the folder day: to a fresh
// temporary first, then renamed into place (replacing a file or link of
// that name, never a link's target). A write that fails leaves nothing.
// Returns 0, or -1 after counting the failure in out's result.
int mcard_file_save(mcard_out *out, int day, const char *name, const void *data, uint32_t len);

// The serial as text, for folder names.
std::string mcard__serial_text(const mcard_vfile *vfile);

#endif  // EXPORT_MCARD_VFILE_H
