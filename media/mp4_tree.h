// The MP4 box tree held in memory: its nodes, the setter of every box the
// writer produces, the sample tables, and the completion that turns the tree
// into the final header.
//
// Box contents are big-endian. A node's data is its content only: after the
// 8-byte header and, for a full box, after the version/flags word; never its
// children. A container's size is 8 until the completion adds the sizes of
// its written children. Sample entries ("avc1", "mp4a") are free-standing
// plain boxes whose data holds their complete bytes, header included.
//
// Codes: -1 allocation, -2/-3 bad argument, -5 short write, -8 box missing,
// -13 track record missing. Every failure is logged; nothing is rolled back.
#ifndef MEDIA_MP4_TREE_H
#define MEDIA_MP4_TREE_H

#include <cstdint>
#include <initializer_list>

#include "media/mp4_lib.h"

struct mp4_box {
  mp4_box *parent;
  mp4_box *prev, *next;  // siblings, a ring
  int32_t child_count;
  mp4_box *child;  // first child; its prev is the last child
  uint8_t type[4];
  uint64_t size;  // in the file, header included
  uint32_t version_flags;
  uint8_t *data;  // content, owned
  uint64_t cap;   // bytes allocated at data
};

enum : uint64_t {
  MP4_HEAD_RESERVE = 4194304,              // data_start of a new file
  MP4_LARGE_THRESHOLD = 4200000000ULL,     // payload that turns on "co64"
};
enum : uint32_t {
  MP4_TIME_SCALE = 1000,  // time stamps are milliseconds
  MP4_LANGUAGE = 0x15C7,  // packed "eng"
};
extern const char MP4_HANDLER_NAME[];  // "author:corvexlabworks"

// A text for a log message: "(null)" in place of a missing one.
inline const char *mp4_text_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// --- Tree handling ---------------------------------------------------------

// Creates an unlinked node (size 8, or 12 when is_full). Returns 0 or -1.
int32_t new_box(mp4_box **box, mp4_box *parent, const char type[4], int32_t is_full);
// Appends box as the last child of parent.
void mp4_box_append(mp4_box *parent, mp4_box *box);
// Unlinks box from its parent (the node is not released).
void mp4_box_unlink(mp4_box *box);
// Releases one unlinked node, its content and everything below it.
void mp4_box_free(mp4_box *box);
// The first child of the given type, or null.
mp4_box *mp4_box_find(const mp4_box *parent, const char type[4]);
// Whether the box has the given type.
bool mp4_box_is(const mp4_box *box, const char type[4]);
// Follows a path of child types from `from`; null when a step is missing.
mp4_box *mp4_box_find_path(const mp4_box *from, std::initializer_list<const char *> path);
// Calls visit(trak) for every "trak" child of moov, in order, until one
// returns non-zero; returns that value, or 0.
template <class Visit>
int32_t mp4_for_each_trak(mp4_box *moov, Visit visit) {
  mp4_box *trak = moov->child;
  for (int32_t i = 0; i < moov->child_count; ++i, trak = trak->next) {
    if (!mp4_box_is(trak, "trak")) continue;
    const int32_t ret = visit(trak);
    if (ret != 0) return ret;
  }
  return 0;
}
// Whether trak is a timed-text track (handler "sbtl").
bool mp4_trak_is_text(const mp4_box *trak);
// Whether boxes of this type carry a version/flags word.
bool mp4_box_type_is_full(const uint8_t type[4]);

// Replaces file->root with a new "mp4 " root holding "ftyp", "moov" (with
// "mvhd"), "skip", "wide" and "mdat". Returns 0 or -1.
int32_t mp4_file_create_fixed_head(mp4_file *file);
// Turns every track's "stco" into "co64". Returns 0, -1, -2 or -8.
int32_t switch_to_large_file(mp4_box *root);
// Releases every box below root and root's content; root stays, empty.
int32_t mp4_clear_box(mp4_box *root);
// Writes size (low 32 bits) and type; for a full box also the version/flags
// word and the content. Returns 0 or -5.
int32_t mp4_box_write(mp4_stream *stream, mp4_box *box, int32_t is_full);
// Finds the child of parent of the given type and writes it. Returns 0,
// -5, or -8 when missing.
int32_t mp4_write_box(mp4_box *parent, mp4_box **box, mp4_stream *stream, const char type[4], int32_t is_full);

// --- Box setters -----------------------------------------------------------

int32_t set_ftyp_box(mp4_box *ftyp, const char *major_band, long major_band_len, uint32_t minor_version,
                     const char *compat_band, long compat_band_len);
// creation_time: seconds since 1904-01-01 00:00 UTC, written as both the
// creation and the modification time.
int32_t set_mvhd_box(mp4_box *mvhd, uint8_t version, uint32_t time_scale, uint32_t duration,
                     uint32_t next_track_id, uint32_t creation_time);
int32_t set_tkhd_box(mp4_box *tkhd, uint8_t version, uint32_t track_id, uint32_t duration, int32_t is_audio,
                     uint32_t width, uint32_t height, uint32_t creation_time);
int32_t set_mdhd_box(mp4_box *mdhd, uint8_t version, uint32_t time_scale, uint32_t duration, uint16_t language,
                     uint32_t creation_time);
// The edit list of a track whose media start empty_duration after the
// movie's start: an empty edit of that length (none when 0), then
// media_duration of the media from media_time on. Durations in the movie's
// time scale, media_time in the track's.
int32_t set_elst_box(mp4_box *elst, uint32_t empty_duration, uint32_t media_duration, uint32_t media_time);
int32_t set_hdlr_box(mp4_box *hdlr, uint32_t version_flags, const char *handler_type, const char *name,
                     uint32_t name_len);
int32_t set_vmhd_box(mp4_box *vmhd);
int32_t set_smhd_box(mp4_box *smhd, uint32_t flags, uint16_t balance);
int32_t set_url_box(mp4_box *url, uint32_t flags, const char *location, uint32_t location_len);
// Appends the complete bytes of data_entry to "dref".
int32_t set_dref_box(mp4_box *dref, const mp4_box *data_entry);
// Appends the complete bytes of sample_entry (a free-standing entry).
int32_t set_stsd_box(mp4_box *stsd, const mp4_box *sample_entry);
int32_t set_aac_audio_sample_desc(mp4_box *audio_sample_entry, uint16_t data_ref_index, uint32_t time_scale,
                                  uint32_t profile, uint32_t sr_idx, uint32_t channels);
int32_t set_h264_visual_sample_desc(mp4_box *visual_sample_entry, uint16_t data_ref_index,
                                    const char *compressor_name, uint32_t compre_name_len, const mp4_h264 *h264);
// A "tx3g" entry: white text centred at the bottom, no background.
int32_t set_tx3g_text_sample_desc(mp4_box *text_sample_entry, uint16_t data_ref_index);

// Sample tables: each call appends one entry, amortised constant time.
int32_t set_stts_box(mp4_box *stts, uint32_t sample_count, uint32_t sample_delta);
int32_t set_stsz_box(mp4_box *stsz, uint32_t sample_size);
int32_t set_stco_box(mp4_box *stco, uint32_t chunk_offset);
int32_t set_co64_box(mp4_box *co64, uint64_t chunk_offset);
int32_t set_stsc_box(mp4_box *stsc, uint32_t first_chunk, uint32_t samples_per_chunk,
                     uint32_t sample_description_index);
int32_t set_stss_box(mp4_box *stss, uint32_t sample_number);

// Containers: add sub_len to the box's size.
int32_t set_moov_box(mp4_box *moov, uint64_t sub_len);
int32_t set_dinf_box(mp4_box *dinf, uint64_t sub_len);
int32_t set_minf_box(mp4_box *minf, uint64_t sub_len);
int32_t set_stbl_box(mp4_box *stbl, uint64_t sub_len);
int32_t set_trak_box(mp4_box *trak, uint64_t sub_len);
int32_t set_mdia_box(mp4_box *mdia, uint64_t sub_len);
int32_t set_skip_box(mp4_box *skip, uint64_t added);
int32_t set_wide_box(mp4_box *wide, uint64_t added);
int32_t set_mdat_box(mp4_box *mdat, uint64_t added);

// The configured compressor name (see mp4_set_compressor_name), copied into
// name (32 bytes); returns its length.
uint32_t mp4_compressor_name(char name[32]);

// --- Completion ------------------------------------------------------------

// Merges runs of equal durations in "stts". Returns 0 or -2.
int32_t mp4_adjust_stts(mp4_box *stts);
// Builds the sample entries, merges "stts", sets every header box, sums the
// container sizes and sizes "skip" so the header ends 16 bytes before
// data_start. Returns 0 or the failing step's code.
int32_t mp4_adjust_box(mp4_file *writer);

#endif  // MEDIA_MP4_TREE_H
