// MP4 files with one H.264 video track, one AAC audio track and, when
// asked, one timed-text track ("tx3g") of subtitles that players may show.
//
// Writing: mp4_file_create(name, "wb", 2); for each kind of media, before its
// first sample, mp4_file_create_track (then set the track's check_nal: 1 for
// video, 0 for audio); mp4_file_write_sample for every sample, tracks in any
// interleaving (or mp4_file_write_sample_ref, with mp4_file_flush before
// the caller reuses those samples' memory); mp4_file_destroy, which writes
// the header in front of the media data and closes the file. Media bytes
// go to disk as they arrive (by reference: by the next flush), behind a
// reserve for the header (4 MiB, or what mp4_file_reserve_head set before
// the first sample); the header is written into that reserve at the end,
// or, when it does not fit, the media are copied once behind a header of
// the right size (through a temporary file beside the target).
//
// Reading: mp4_file_create(name, "rb", 2) parses an existing file and fills
// h264, aac and large_mode with what a writer would need to continue it.
//
// Results: 0 on success; a negative code (-1 allocation, -2/-3 bad argument,
// -5 write, -7 seek, -8 box missing, -9 no chunk-offset table, -10 box type
// not known, -11 bad descriptor, -13 track record missing) or, for a failed
// file operation, its positive errno. Every failure is logged where it
// happens. Records are created zero-filled.
//
// A handle and its tracks belong to one thread at a time.
#ifndef MEDIA_MP4_LIB_H
#define MEDIA_MP4_LIB_H

#include <cstdint>

#include "core/len_str.h"
#include "media/mp4_stream.h"

struct mp4_box;
struct mp4_file;

// One H.264 parameter set: a NAL unit without start code or length prefix,
// first byte the NAL header. width and height are set on SPS nodes only.
struct mp4_h264_data {
  mp4_h264_data *prev, *next;
  uint32_t width;
  uint32_t height;
  uint32_t len;
  uint8_t *data;
};

struct mp4_h264_list {
  mp4_h264_data *list;  // ring: the first node's prev is the last
};

struct mp4_h264 {
  uint32_t sps_count;
  mp4_h264_list sps;
  uint32_t pps_count;
  mp4_h264_list pps;
};

// One AAC configuration: the AudioSpecificConfig bytes and the three fields
// read from them.
struct mp4_aac_data {
  mp4_aac_data *prev, *next;
  uint32_t object_type;
  uint32_t sr_idx;  // sampling-frequency index
  uint32_t channels;
  uint32_t len;
  uint8_t *data;
};

struct mp4_aac_list {
  mp4_aac_data *list;
};

struct mp4_aac {
  uint32_t count;
  mp4_aac_list adts;
};

// One media sample as the caller hands it over.
struct mp4_sample {
  uint32_t len;  // must be above 4; for text at least 2
  // Video: an access unit of 4-byte big-endian length-prefixed NAL units.
  // Audio: one raw AAC frame (no ADTS header), stored byte for byte.
  // Text: a 16-bit big-endian length and that many bytes of UTF-8 text; an
  // empty text (length 0) shows nothing.
  uint8_t *data;
  int32_t key_frame;    // non-zero when the caller knows it is a key frame
  // ms on the file's time line, which both tracks share; may be raised
  // (below). A sample lasts until the next sample of its track.
  uint32_t time_stamp;
};

struct mp4_track {
  mp4_track *prev, *next;  // the file's track ring
  mp4_file *file;
  mp4_box *trak;
  uint32_t last_time_stamp;   // ms of the last sample written
  uint32_t first_time_stamp;  // ms of the first sample written
  uint32_t last_duration;     // ms from the last sample but one to the last; 0 until then
  int32_t check_nal;          // samples are H.264 access units to scan
  int32_t wait_key_frame;     // drop samples until the first key frame
  // ms at which the last sample ends; 0: it lasts as long as the step
  // before it (for text, a second).
  uint32_t end_time_stamp;
};

struct mp4_track_list {
  uint32_t count;
  mp4_track *list;
};

// The file handle. Callers treat it as opaque, apart from what the reader
// fills (h264, aac, large_mode).
struct mp4_file {
  mp4_box *root;
  mp4_h264 h264;  // the library's own copies
  mp4_aac aac;
  mp4_stream stream;  // the open file
  int32_t write_mode;
  int32_t large_mode;  // chunk offsets are 64-bit ("co64")
  len_str file_name;
  len_str temp_name;  // relocation target, in the directory of file_name
  uint32_t next_track_id;
  uint64_t head_reserve;  // where the media begin as written
  uint64_t data_start;    // file offset of the first media byte: head_reserve, or after a relocation more
  uint64_t payload_size;  // media bytes written
  uint64_t write_offset;  // where the next media byte goes
  mp4_track_list tracks;
  // Wall-clock time of time stamp 0, ms since 1970 UTC; 0 when not given.
  uint64_t start_time_ms;
  // What players present, in ms on the file's time line; window_to 0: no
  // window (everything, from the earliest sample).
  uint32_t window_from;
  uint32_t window_to;
};

// Opens file_name. open_mode is compared over open_mode_len bytes as a
// prefix of "rb" (read an existing file) or "wb+" (create, then write: a
// file that exists, or a link at the name, is refused with EEXIST and left
// as it is); anything else is refused. Returns the handle, or null on
// failure.
mp4_file *mp4_file_create(const char *file_name, const char *open_mode, uint32_t open_mode_len);

// Declares a track: media_type "aac" (over type_len bytes) with an aac record
// holding at least one AudioSpecificConfig of 2 or more bytes, "h264"
// with an h264 record holding at least one SPS and one PPS, or "tx3g" (a
// subtitle track, enabled, sized as the video; h264 and aac unused). The library
// copies what it needs; the caller keeps its records. For "aac" the fields
// object_type, sr_idx and channels of the caller's nodes are filled in.
// Returns the track (owned by the file), or null on failure.
mp4_track *mp4_file_create_track(mp4_file *file, mp4_h264 *h264, mp4_aac *aac, const char *media_type,
                                 uint32_t type_len);

// The wall-clock time (ms since 1970 UTC) that sample time stamp 0 stands
// for. The header's creation and modification times are the time of the
// file's first sample; without this call, the time the file is finished.
// Returns 0, or -2 when file is missing.
int32_t mp4_file_set_start_time(mp4_file *file, uint64_t unix_ms);

// Makes players present only [from_ms, to_ms) of the file's time line:
// samples outside stay in the file (a picture before from_ms may be the key
// frame it decodes from), each track's edit list starts at from_ms on the
// movie's time line and ends at to_ms or at the track's end; the header's
// times are those of from_ms. Returns 0, -2 when file is missing, -3 when
// the window is empty.
int32_t mp4_file_set_window(mp4_file *file, uint32_t from_ms, uint32_t to_ms);
// Sets the room for the header in front of the media: bytes (at least 64),
// before the file's first sample. A reserve sized to the header a plan
// needs (mp4_head_size) leaves no padding worth the name; the relocation
// still serves a header that outgrows it. Returns 0, -2 when file is
// missing or not being written, -3 when bytes is below 64 or a sample was
// written already.
int32_t mp4_file_reserve_head(mp4_file *file, uint64_t bytes);

// A track as planned: its samples, how many of them are sync samples when
// the track lists them (video), the runs of equal durations they make, and
// the bytes of its sample description.
struct mp4_track_plan {
  uint64_t samples;
  uint64_t sync_samples;
  uint64_t duration_runs;
  uint32_t entry_bytes;
};

// What a header of these tracks takes (with "skip", "wide" and the media
// header): the fixed boxes, generously, and the tables: per sample a size
// and a chunk offset (8 bytes with large), per run a duration entry, per
// sync sample an entry.
uint64_t mp4_head_size(const mp4_track_plan *tracks, uint32_t count, int32_t large);

// Appends one sample to its track and its bytes to the file. Leading SPS,
// PPS and type-16 NAL units of a video sample are not stored; video samples
// before the track's first key frame are dropped (0). A time stamp below the
// previous one of the track, or equal to it, is raised to that one + 1, in
// the caller's record too. Returns 0, -3 on a bad argument, -8, an allocation code, or
// the errno of a failed write. After a failure the file is not consistent:
// stop writing to it and destroy it.
int32_t mp4_file_write_sample(mp4_track *track, mp4_sample *sample);

// The same, but the sample's bytes are written later, from where they lie:
// the caller keeps them unchanged until mp4_file_flush or mp4_file_destroy
// of the file returns (or this or a later write fails). What this saves is
// a copy of every sample.
int32_t mp4_file_write_sample_ref(mp4_track *track, mp4_sample *sample);

// Writes every sample handed over by reference. Returns 0, -2 when file is
// missing or not being written, or the errno of the failed write (also of
// one that failed before).
int32_t mp4_file_flush(mp4_file *file);

// Writing: completes and writes the header, closes the file and, after a
// relocation, gives the relocated file the caller's name. Both tracks keep
// one clock: the file starts at its earliest sample (or its window), and a
// track that starts later begins with an empty edit of that offset. A track without samples or
// with an AAC configuration the header cannot describe is left out, with a
// warning; with no track left the header is not written (-1). Reading: closes.
// The handle is released in every case except a missing file (-2). Returns
// 0, or the code or errno of the failing step (the file then has no valid
// header). After a failed write nothing more is written: destroy returns
// that write's errno.
int32_t mp4_file_destroy(mp4_file *file);

// The compressor name written into the video sample entry (at most 31
// bytes; default "H.264 video"). Affects files completed afterwards. Returns
// 0, or -2 when name is missing or longer than 31 bytes.
int32_t mp4_set_compressor_name(const char *name, uint32_t len);

// Helpers for the caller's records. Nodes and their bytes are heap memory
// (malloc family); the clear functions release every node and leave the
// record empty.
mp4_h264_data *mp4_h264_data_new(const uint8_t *nal, uint32_t len);
mp4_aac_data *mp4_aac_data_new(const uint8_t *config, uint32_t len);
void mp4_h264_add_sps(mp4_h264 *h264, mp4_h264_data *node);
void mp4_h264_add_pps(mp4_h264 *h264, mp4_h264_data *node);
void mp4_aac_add(mp4_aac *aac, mp4_aac_data *node);
void mp4_h264_clear(mp4_h264 *h264);
void mp4_aac_clear(mp4_aac *aac);

#endif  // MEDIA_MP4_LIB_H
