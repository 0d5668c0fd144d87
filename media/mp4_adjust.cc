// Completion of the box tree before it is written: sample entries, merged
// durations, header boxes, container sizes and the head filler.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/printf_ex.h"
#include "media/audio_aac.h"
#include "media/mp4_bytes.h"
#include "media/mp4_tree.h"

// Turns the tree collected during recording into one that can be written, working from the leaves
// up because a container is given the sum of its children's sizes. Tracks that cannot be finished
// are removed first; the time origin is then taken from those left, and each trak is completed on
// that common time line. The longest track gives the movie's duration, and the trak sizes add up
// to the size of "moov". Last come the boxes at file level, where the filler depends on the final
// sizes of "ftyp" and "moov". The state is the writer's tree and track list, linked by each
// track's trak pointer.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

namespace {
const char kUnit[] = "mp4_tree";
// One AAC frame holds 1024 samples per channel.
const uint32_t kAacFrameSamples = 1024;
// A video track of one picture shows it for one frame of the cameras'
// 25 frames per second.
const uint32_t kLonePictureMs = 40;
// Seconds from 1904-01-01 to 1970-01-01.
const uint64_t kEpoch1904 = 2082844800ULL;

// Finds the track that owns a trak by comparing node addresses. The walk stops at the list's count
// as well as at null, and gives null when no track points to this trak.
mp4_track *track_of(mp4_file *writer, const mp4_box *trak) {
  mp4_track *t = writer->tracks.list;
  for (uint32_t i = 0; t != nullptr && i < writer->tracks.count; ++i, t = t->next) {
    if (t->trak == trak) return t;
  }
  return nullptr;
}

// Everything one track's completion needs, found up front.
struct trak_boxes {
  // Here mhd is the media header that fits the kind of track and offsets is "stco" or "co64". The
  // pointers belong to the tree; stss stays null except for video.
  mp4_box *tkhd, *mdia, *mdhd, *hdlr, *minf, *mhd, *dinf, *dref, *stbl;
  mp4_box *stsd, *stts, *stsc, *stsz, *offsets, *stss;
};

// What a track holds; a text track is told by its handler, audio by its
// volume.
enum trak_kind { KIND_VIDEO, KIND_AUDIO, KIND_TEXT };

// A missing container needs no check of its own: mp4_box_find returns null for a null parent, so a
// lost "mdia" or "stbl" shows up as a missing leaf in the final test.
bool find_trak_boxes(mp4_box *trak, trak_kind kind, bool large, trak_boxes *b) {
  const bool audio = kind == KIND_AUDIO;
  const bool video = kind == KIND_VIDEO;
  b->tkhd = mp4_box_find(trak, "tkhd");
  b->mdia = mp4_box_find(trak, "mdia");
  b->mdhd = mp4_box_find(b->mdia, "mdhd");
  b->hdlr = mp4_box_find(b->mdia, "hdlr");
  b->minf = mp4_box_find(b->mdia, "minf");
  b->mhd = mp4_box_find(b->minf, audio ? "smhd" : video ? "vmhd" : "nmhd");
  b->dinf = mp4_box_find(b->minf, "dinf");
  b->dref = mp4_box_find(b->dinf, "dref");
  b->stbl = mp4_box_find(b->minf, "stbl");
  b->stsd = mp4_box_find(b->stbl, "stsd");
  b->stts = mp4_box_find(b->stbl, "stts");
  b->stsc = mp4_box_find(b->stbl, "stsc");
  b->stsz = mp4_box_find(b->stbl, "stsz");
  // switch_to_large_file renames "stco" to "co64", so the name looked for has to follow the
  // writer's mode or the track would count as incomplete.
  b->offsets = mp4_box_find(b->stbl, large ? "co64" : "stco");
  b->stss = video ? mp4_box_find(b->stbl, "stss") : nullptr;
  return b->tkhd != nullptr && b->mdhd != nullptr && b->hdlr != nullptr && b->mhd != nullptr &&
         b->dref != nullptr && b->stsd != nullptr && b->stts != nullptr && b->stsc != nullptr &&
         b->stsz != nullptr && b->offsets != nullptr && (!video || b->stss != nullptr);
}

// Reports a failed step of the completion; returns its code.
#define ADJUST_FAIL(code, FMT, ...)                                                        \
  do {                                                                                     \
    PX_STAMP(g_px, PX_ERR, kUnit, FMT, static_cast<void *>(writer), ##__VA_ARGS__);        \
    return (code);                                                                         \
  } while (0)

// Builds the track's sample entry and appends it to "stsd".
int32_t add_sample_entry(mp4_file *writer, mp4_box *stsd, trak_kind kind) {
  mp4_box *entry = nullptr;
  int32_t ret = 0;
  if (kind == KIND_TEXT) {
    if (new_box(&entry, nullptr, "tx3g", 0) != 0)
      ADJUST_FAIL(-1, "[%s] err: mp4_adjust_box(writer[%p) failed when mp4_new_box(tx3g). %s:%d\r\n");
    ret = set_tx3g_text_sample_desc(entry, 1);
    if (ret != 0) {
      mp4_box_free(entry);
      ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_tx3g_text_sample_desc(). %s:%d\r\n");
    }
  } else if (kind == KIND_VIDEO) {
    if (new_box(&entry, nullptr, "avc1", 0) != 0)
      ADJUST_FAIL(-1, "[%s] err: mp4_adjust_box(writer[%p) failed when mp4_new_box(avc1). %s:%d\r\n");
    // The name is copied out under its lock, so another thread that changes the setting cannot
    // alter it while the entry is built.
    char name[32];
    const uint32_t name_len = mp4_compressor_name(name);
    ret = set_h264_visual_sample_desc(entry, 1, name, name_len, &writer->h264);
    if (ret != 0) {
      mp4_box_free(entry);
      ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_h264_visual_sample_desc(). %s:%d\r\n");
    }
  } else {
    // Only the first AAC configuration of the file is described, and a missing one ends the step
    // before anything is allocated.
    const mp4_aac_data *cfg = writer->aac.adts.list;
    if (cfg == nullptr)
      ADJUST_FAIL(-2, "[%s] err: mp4_adjust_box(writer[%p) failed with param writer->h264.sps.list[%p], writer->aac.adts.list[%p]. %s:%d\r\n",
                  static_cast<void *>(writer->h264.sps.list), static_cast<const void *>(cfg));
    if (new_box(&entry, nullptr, "mp4a", 0) != 0)
      ADJUST_FAIL(-1, "[%s] err: mp4_adjust_box(writer[%p) failed when mp4_new_box(mp4a). %s:%d\r\n");
    ret = set_aac_audio_sample_desc(entry, 1, static_cast<uint32_t>(mfmt_aac_sample_frequency(cfg->sr_idx)),
                                    cfg->object_type, cfg->sr_idx, cfg->channels);
    if (ret != 0) {
      mp4_box_free(entry);
      ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_aac_audio_sample_desc(). %s:%d\r\n");
    }
  }
  // The entry serves only to carry its content into "stsd". It is freed on success and on failure
  // alike, so nothing may keep a pointer to it.
  ret = set_stsd_box(stsd, entry);
  mp4_box_free(entry);
  if (ret != 0) ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_stsd_box(). %s:%d\r\n");
  return 0;
}

// Whether the "mp4a" entry can describe the file's AAC configuration.
bool aac_describable(const mp4_file *writer) {
  const mp4_aac_data *cfg = writer->aac.adts.list;
  // This is narrower than the check in set_aac_audio_sample_desc, which also lets object type 0
  // and indexes 12 to 15 through. Such a track is left out here, while the rest of the file can
  // still be finished.
  return cfg != nullptr && cfg->object_type >= 1 && cfg->object_type <= 2 && cfg->sr_idx <= 11;
}

// Leaves out of "moov" every track without samples or whose sample entry
// cannot be built, so that the others are still finished. Returns the
// number of tracks kept.
int32_t drop_unfinishable_traks(mp4_file *writer, mp4_box *moov) {
  int32_t kept = 0;
  mp4_box *trak = moov->child;
  // The count is taken before the loop because unlinking lowers child_count, and the next node is
  // read before the current one may be freed.
  for (int32_t i = 0, n = moov->child_count; i < n; ++i) {
    mp4_box *next = trak->next;
    if (mp4_box_is(trak, "trak")) {
      mp4_track *track = track_of(writer, trak);
      const mp4_box *tkhd = mp4_box_find(trak, "tkhd");
      const mp4_box *stsz = mp4_box_find_path(trak, {"mdia", "minf", "stbl", "stsz"});
      // A box's size counts the 12 header bytes that data leaves out. The 16-bit volume at content
      // offset 32 therefore needs a size of at least 46; a shorter box is taken as not audio.
      const bool audio = tkhd != nullptr && tkhd->size >= 12 + 34 && mp4_get16(tkhd->data + 32) != 0;
      const char *why = nullptr;
      // A size of 12 is a bare header, which means no sample was recorded. Both reasons require a
      // track, so the track pointer used below is not null. A trak without an owner is kept and
      // makes adjust_trak fail with -13.
      if (track != nullptr && stsz != nullptr && stsz->size <= 12) why = "it has no sample";
      else if (track != nullptr && audio && !aac_describable(writer)) why = "its AAC configuration is not supported";
      if (why != nullptr) {
        const long id = tkhd != nullptr && tkhd->size >= 12 + 12 ? static_cast<long>(mp4_get32(tkhd->data + 8)) : 0;
        PX_STAMP(g_px, PX_WARN, kUnit, "[%s] warn: mp4_adjust_box(writer[%p) leaves out track[%ld] because %s. %s:%d\r\n",
                 static_cast<void *>(writer), id, why);
        // Unlinking comes first so that the ring of children is closed before the node goes.
        // Clearing the owner's pointer keeps track_of from matching an address that a later
        // allocation may reuse.
        mp4_box_unlink(trak);
        mp4_box_free(trak);
        track->trak = nullptr;
      } else {
        ++kept;
      }
    }
    trak = next;
  }
  return kept;
}

// The earliest first sample of the tracks kept: the file's time origin.
uint32_t file_origin(mp4_file *writer, mp4_box *moov) {
  // UINT32_MAX stands for "no track seen" and becomes 0 at the end.
  uint32_t origin = UINT32_MAX;
  mp4_for_each_trak(moov, [&](mp4_box *trak) -> int32_t {
    const mp4_track *t = track_of(writer, trak);
    if (t != nullptr && t->first_time_stamp < origin) origin = t->first_time_stamp;
    return 0;
  });
  return origin == UINT32_MAX ? 0 : origin;
}

// How long the last sample of a track lasts: until the end the writer was
// given; else one AAC frame for audio, a second for text and for video the
// step before it, as a camera keeps its frame rate.
uint32_t last_sample_duration(const mp4_file *writer, const mp4_track *track, trak_kind kind) {
  // With the last sample at 960 and an end of 1000 the sample lasts 40. An end that is unset or
  // not later than the last sample falls through to the defaults.
  if (track->end_time_stamp > track->last_time_stamp) return track->end_time_stamp - track->last_time_stamp;
  if (kind == KIND_TEXT) return MP4_TIME_SCALE;
  if (kind == KIND_AUDIO) {
    // The list is not null here: add_sample_entry runs before this and fails for audio without a
    // configuration.
    const uint32_t rate = static_cast<uint32_t>(mfmt_aac_sample_frequency(writer->aac.adts.list->sr_idx));
    // Half the rate is added to round to the nearest unit: at 1000 units a second, 44100 Hz gives
    // (1024000 + 22050) / 44100 = 23.
    return static_cast<uint32_t>((uint64_t{kAacFrameSamples} * MP4_TIME_SCALE + rate / 2) / rate);
  }
  return track->last_duration != 0 ? track->last_duration : kLonePictureMs;
}

// Adds "edts" with an empty edit of `empty` ms in front of `shown` ms of
// the media from `skip` on.
int32_t add_edit_list(mp4_file *writer, mp4_box *trak, uint32_t empty, uint32_t shown, uint32_t skip,
                      uint64_t *size) {
  mp4_box *edts = nullptr;
  mp4_box *elst = nullptr;
  if (new_box(&edts, trak, "edts", 0) != 0)
    ADJUST_FAIL(-1, "[%s] err: mp4_adjust_box(writer[%p) failed when mp4_new_box(edts). %s:%d\r\n");
  // Both boxes are linked before they are filled, so after a later failure they are released with
  // the tree and need no cleanup here.
  mp4_box_append(trak, edts);
  if (new_box(&elst, edts, "elst", 1) != 0)
    ADJUST_FAIL(-1, "[%s] err: mp4_adjust_box(writer[%p) failed when mp4_new_box(elst). %s:%d\r\n");
  mp4_box_append(edts, elst);
  const int32_t ret = set_elst_box(elst, empty, shown, skip);
  if (ret != 0) ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_elst_box(). %s:%d\r\n");
  // set_elst_box has to run before this sum, as the size of "elst" is only final once its content
  // is set.
  edts->size += elst->size;
  *size = edts->size;
  return 0;
}

// Completes one "trak" on the file's time line, which starts at origin
// (ms); sets the header times to created (seconds since 1904), adds the
// trak's final size to *trak_sum and returns its duration on the movie's
// time line through *duration.
int32_t adjust_trak(mp4_file *writer, mp4_box *trak, uint32_t origin, uint32_t created, uint64_t *trak_sum,
                    uint32_t *duration) {
  mp4_track *track = track_of(writer, trak);
  if (track == nullptr)
    ADJUST_FAIL(-13, "[%s] err: mp4_adjust_box(writer[%p) failed because find track connect to trak failed. %s:%d\r\n");
  mp4_box *tkhd = mp4_box_find(trak, "tkhd");
  // The fields read below, and the rewrite of the header later on, rely on a full "tkhd" with 80
  // content bytes. The code -8 also stands for a missing box.
  if (tkhd == nullptr || tkhd->size < 12 + 80) return -8;
  // Volume and id are read out now because set_tkhd_box later rewrites the box they come from.
  const uint32_t volume = mp4_get16(tkhd->data + 32);
  const uint32_t track_id = mp4_get32(tkhd->data + 8);
  const bool audio = volume != 0;
  // The volume decides first; the handler is asked only for a silent track, and what is neither
  // audio nor text counts as video. This must happen before set_hdlr_box writes the handler anew.
  const trak_kind kind = audio ? KIND_AUDIO : mp4_trak_is_text(trak) ? KIND_TEXT : KIND_VIDEO;
  trak_boxes b{};
  if (!find_trak_boxes(trak, kind, writer->large_mode != 0, &b)) return -8;

  int32_t ret = add_sample_entry(writer, b.stsd, kind);
  if (ret != 0) return ret;
  const uint32_t last = last_sample_duration(writer, track, kind);
  // The last sample has no successor to measure against, so its duration is added here as one more
  // run of one sample.
  if ((ret = set_stts_box(b.stts, 1, last)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_stts_box(). %s:%d\r\n");
  // Merging can shrink "stts", so it has to come before the sizes are added up for "stbl".
  if ((ret = mp4_adjust_stts(b.stts)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when mp4_adjust_stts(). %s:%d\r\n");
  // First chunk 1, one sample per chunk, description 1: each sample is a chunk of its own, so one
  // entry of the offset table locates one sample.
  if ((ret = set_stsc_box(b.stsc, 1, 1, 1)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_stsc_box(). %s:%d\r\n");

  // The tables are final from here on. A change to one of them after this sum would leave the
  // sizes of "stbl" and the containers around it wrong.
  uint64_t stbl_len = b.stsc->size + b.stts->size + b.stsd->size + b.stsz->size + b.offsets->size;
  if (b.stss != nullptr) stbl_len += b.stss->size;
  if ((ret = set_stbl_box(b.stbl, stbl_len)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_stbl_box(). %s:%d\r\n");
  if ((ret = set_dinf_box(b.dinf, b.dref->size)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_dinf_box(). %s:%d\r\n");
  if (kind == KIND_VIDEO && (ret = set_vmhd_box(b.mhd)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_vmhd_box(). %s:%d\r\n");
  if (audio && (ret = set_smhd_box(b.mhd, 0, 0)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_smhd_box(). %s:%d\r\n");
  if ((ret = set_minf_box(b.minf, b.stbl->size + b.dinf->size + b.mhd->size)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_minf_box(). %s:%d\r\n");

  const char *handler = audio ? "soun" : kind == KIND_TEXT ? "sbtl" : "vide";
  if ((ret = set_hdlr_box(b.hdlr, 0, handler, MP4_HANDLER_NAME, 21)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_hdlr_box(). %s:%d\r\n");
  // The length of the whole recording of this track: a first sample at 0, the last at 960 and a
  // last duration of 40 give 1000.
  const uint32_t media = track->last_time_stamp - track->first_time_stamp + last;
  // Without a window the track is shown whole, from origin on; with one,
  // only its part inside the window (at least a ms, as an edit needs).
  const uint32_t first = track->first_time_stamp;
  // At most one of the two is non-zero. With an origin of 1000, a track starting at 1040 waits 40
  // ms, while one starting at 700 has its first 300 ms skipped.
  const uint32_t empty = first > origin ? first - origin : 0;
  const uint32_t skip = first < origin ? origin - first : 0;
  const uint64_t end = writer->window_to != 0 ? std::min<uint64_t>(uint64_t{first} + media, writer->window_to)
                                              : uint64_t{first} + media;
  // For a window of 2000 to 5000 and a track from 1500 that lasts 10000, skip is 500, end is 5000
  // and shown is 3000. A track that ends before the window starts gets 1, and the test in 64 bits
  // keeps the subtraction from wrapping.
  const uint32_t shown = end > uint64_t{first} + skip ? static_cast<uint32_t>(end - first - skip) : 1;
  *duration = empty + shown;
  // The media header carries the full length of the samples, whereas "tkhd" below gets the edited
  // duration, including the empty lead.
  if ((ret = set_mdhd_box(b.mdhd, 0, MP4_TIME_SCALE, media, MP4_LANGUAGE, created)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_mdhd_box(). %s:%d\r\n");
  if ((ret = set_mdia_box(b.mdia, b.minf->size + b.hdlr->size + b.mdhd->size)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_mdia_box(). %s:%d\r\n");

  const mp4_h264_data *sps = writer->h264.sps.list;
  // The picture size comes from the first SPS. A text track gets it too, and audio or a file
  // without video gets 0.
  const uint32_t width = !audio && sps != nullptr ? sps->width : 0;
  const uint32_t height = !audio && sps != nullptr ? sps->height : 0;
  if ((ret = set_tkhd_box(tkhd, 0, track_id, *duration, audio, width, height, created)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_tkhd_box(). %s:%d\r\n");
  uint64_t edts = 0;
  // A track that starts at the origin and is shown whole needs no edit list; edts then stays 0 and
  // adds nothing to the trak's size.
  const bool edited = empty != 0 || skip != 0 || shown != media;
  if (edited && (ret = add_edit_list(writer, trak, empty, shown, skip, &edts)) != 0) return ret;
  if ((ret = set_trak_box(trak, b.mdia->size + tkhd->size + edts)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_trak_box(). %s:%d\r\n");
  *trak_sum += trak->size;
  return 0;
}
}  // namespace

// Joins neighbouring runs of equal duration in place: (1,40) (1,40) (1,41) becomes (2,40) (1,41).
// Returns 0 for a table without content or entries, and -2 for a null box or a buffer too small
// for the stated number of entries.
int32_t mp4_adjust_stts(mp4_box *stts) {
  if (stts == nullptr) return -2;
  if (stts->size <= 12 || stts->data == nullptr) return 0;
  const uint32_t n = mp4_get32(stts->data);
  // The sum is made in 64 bits so that a huge entry count cannot wrap round and pass the test.
  if (n == 0 || stts->cap < 4 + 8 * uint64_t{n}) return n == 0 ? 0 : -2;
  uint8_t *e = stts->data + 4;
  uint32_t runs = 0;
  uint32_t run_len = mp4_get32(e);
  uint32_t delta = mp4_get32(e + 4);
  for (uint32_t i = 1; i < n; ++i) {
    const uint32_t count = mp4_get32(e + 8 * uint64_t{i});
    const uint32_t d = mp4_get32(e + 8 * uint64_t{i} + 4);
    if (d == delta) {
      run_len += count;
      continue;
    }
    // A finished run is written at index runs, which is below i here, so it only covers entries
    // already read.
    mp4_put32(e + 8 * uint64_t{runs}, run_len);
    mp4_put32(e + 8 * uint64_t{runs} + 4, delta);
    ++runs;
    run_len = count;
    delta = d;
  }
  // The run still being counted when the loop ends has not been stored yet. For a table of one
  // entry this writes that entry back.
  mp4_put32(e + 8 * uint64_t{runs}, run_len);
  mp4_put32(e + 8 * uint64_t{runs} + 4, delta);
  ++runs;
  mp4_put32(stts->data, runs);
  // 16 is the 12-byte header plus the 4-byte count; two runs give 32. The buffer keeps its
  // capacity.
  stts->size = 16 + 8 * uint64_t{runs};
  return 0;
}

// Runs the whole completion. Returns 0, -8 when a box is missing, or the code of the step that
// failed; the tree may then be partly completed. Adding samples' durations and edit lists makes
// this a step for one run per tree.
int32_t mp4_adjust_box(mp4_file *writer) {
  if (writer == nullptr) ADJUST_FAIL(-2, "[%s] err: mp4_adjust_box(writer[%p) failed with invalid param. %s:%d\r\n");
  if (writer->h264.sps.list == nullptr && writer->aac.adts.list == nullptr)
    ADJUST_FAIL(-2, "[%s] err: mp4_adjust_box(writer[%p) failed with param writer->h264.sps.list[%p], writer->aac.adts.list[%p]. %s:%d\r\n",
                static_cast<void *>(writer->h264.sps.list), static_cast<void *>(writer->aac.adts.list));
  mp4_box *root = writer->root;
  mp4_box *ftyp = mp4_box_find(root, "ftyp");
  mp4_box *moov = mp4_box_find(root, "moov");
  mp4_box *skip = mp4_box_find(root, "skip");
  mp4_box *wide = mp4_box_find(root, "wide");
  mp4_box *mdat = mp4_box_find(root, "mdat");
  mp4_box *mvhd = mp4_box_find(moov, "mvhd");
  if (ftyp == nullptr || moov == nullptr || skip == nullptr || wide == nullptr || mdat == nullptr || mvhd == nullptr)
    return -8;

  // This has to precede file_origin, or a track that is left out could still set the time origin
  // of the others.
  if (drop_unfinishable_traks(writer, moov) == 0)
    ADJUST_FAIL(-1, "[%s] err: mp4_adjust_box(writer[%p) failed because sample counts is zero. %s:%d\r\n");
  const uint32_t origin = writer->window_to != 0 ? writer->window_from : file_origin(writer, moov);
  // "Recorded on": the wall-clock time of the file's first sample.
  const uint64_t start_s = writer->start_time_ms != 0 ? (writer->start_time_ms + origin) / 1000
                                                      : static_cast<uint64_t>(time(nullptr));
  // The header times count seconds from 1904, so a Unix time of 1000000000 becomes 3082844800. The
  // result is kept in 32 bits.
  const uint32_t created = static_cast<uint32_t>(start_s + kEpoch1904);
  uint64_t trak_sum = 0;
  uint32_t movie = 0;
  int32_t ret = mp4_for_each_trak(moov, [&](mp4_box *trak) {
    uint32_t duration = 0;
    const int32_t r = adjust_trak(writer, trak, origin, created, &trak_sum, &duration);
    // The movie lasts as long as its longest track, measured on the common time line with any
    // empty lead included.
    if (duration > movie) movie = duration;
    return r;
  });
  if (ret != 0) return ret;

  ret = set_mvhd_box(mvhd, 0, MP4_TIME_SCALE, movie, writer->next_track_id, created);
  if (ret != 0) ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_mvhd_box(). %s:%d\r\n");
  if ((ret = set_moov_box(moov, trak_sum + mvhd->size)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_moov_box(). %s:%d\r\n");
  // Must come before the head is measured, because the size of "ftyp" is part of it.
  if ((ret = set_ftyp_box(ftyp, "isom", 4, 512, "isomiso2avc1mp41", 16)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_ftyp_box(). %s:%d\r\n");

  // The head ends 16 bytes before the media ("wide" and the "mdat" header);
  // a head too large for the reserve is relocated by the writer instead.
  const uint64_t head = ftyp->size + moov->size;
  // The 24 bytes are the 16 before the media plus the 8-byte header "skip" itself needs. With
  // data_start at 1024, a head of 600 and a "skip" still at 8 bytes, the filler is 400: 600 + 8 +
  // 400 + 16 = 1024.
  const uint64_t filler = head + 24 <= writer->data_start ? writer->data_start - 16 - head - skip->size : 0;
  if ((ret = set_skip_box(skip, filler)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_skip_box(). %s:%d\r\n");
  if ((ret = set_wide_box(wide, 0)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_wide_box(). %s:%d\r\n");
  if ((ret = set_mdat_box(mdat, writer->payload_size)) != 0)
    ADJUST_FAIL(ret, "[%s] err: mp4_adjust_box(writer[%p) failed when set_mdat_box(). %s:%d\r\n");
  // Only valid after the setters above have settled the five sizes.
  root->size = mdat->size + wide->size + skip->size + moov->size + ftyp->size;
  return 0;
}
