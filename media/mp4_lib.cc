// The writer's handle: creating a file (for writing or reading), declaring
// its tracks, and finishing it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mthread.h"
#include "core/printf_ex.h"
#include "media/audio_aac.h"
#include "media/h264_sps.h"
#include "media/mp4_lib_internal.h"
#include "media/mp4_read.h"
#include "media/mp4_ring.h"
#include "media/mp4_tree.h"
#include "platform/fs.h"

// Builds an MP4 handle, hangs track boxes on it and turns the result into a finished file.
// Creation allocates the handle, opens its stream and makes a root box; reading then parses an
// existing file into that tree, while writing positions the stream behind a gap kept for the
// header. Declaring a track copies the codec configuration into the handle, grows a "trak" subtree
// and links a track record into the file's ring. Destroying writes the tree, closes the stream and
// renames the temporary file if the media had to move. Room for the header can be changed only
// while no media bytes are counted.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_lib");

namespace {
const char kUnit[] = "mp4_lib";
// "%08x.mp4" in the directory of file_name, so that the final rename stays
// within one file system.
std::string temp_name_for(const char *file_name, uint32_t tick) {
  // The prefix keeps the slash: "a/b/c.mp4" with tick 0x1a2b gives "a/b/00001a2b.mp4". A name
  // without a slash gets an empty prefix, so the temporary file lands in the current directory,
  // like the target.
  const char *slash = strrchr(file_name, '/');
  std::string name = slash != nullptr ? std::string(file_name, static_cast<size_t>(slash - file_name + 1)) : "";
  // Eight hex digits, ".mp4" and the terminator take 13 of the 16 bytes, and a 32-bit tick never
  // needs more than eight digits.
  char leaf[16];
  snprintf(leaf, sizeof leaf, "%08x.mp4", tick);
  return name + leaf;
}

// Frees the handle and what hangs on it, from any stage of construction: creation starts from
// zeroed memory, so parts not reached yet are null or empty. The destroy path also comes here
// after closing the stream itself, so mp4_stream_close has to accept a second call. The handle and
// pointers into it, such as its name, are gone afterwards.
void release(mp4_file *file) {
  mp4_h264_clear(&file->h264);
  mp4_aac_clear(&file->aac);
  mp4_track *t = file->tracks.list;
  // The tracks form a ring, so the count ends the walk and not a null next; the successor is read
  // before its node is freed.
  for (uint32_t i = 0; t != nullptr && i < file->tracks.count; ++i) {
    mp4_track *next = t->next;
    free(t);
    t = next;
  }
  file->tracks.list = nullptr;
  file->tracks.count = 0;
  len_str_clear(&file->file_name);
  len_str_clear(&file->temp_name);
  mp4_box_free(file->root);
  file->root = nullptr;
  mp4_stream_close(&file->stream);
  free(file);
}

// Attaches the box only after new_box succeeded. From then on the tree owns it, so callers that
// fail later return without freeing it.
mp4_box *add_child(mp4_box *parent, const char type[4], int32_t is_full) {
  mp4_box *b = nullptr;
  if (new_box(&b, parent, type, is_full) != 0) return nullptr;
  mp4_box_append(parent, b);
  return b;
}
}  // namespace

// Tests whether text is a prefix of word, not the other way round: "w", "wb" and "wb+" all match
// "wb+", while a four-byte text is too long. The length test comes before memcmp so that the
// comparison stays inside word; text needs no terminator.
bool mp4_word_prefix(const char *text, uint32_t len, const char *word) {
  return len != 0 && len <= strlen(word) && memcmp(text, word, len) == 0;
}

// Picks up file_name, open_mode, open_mode_len and mode_len from the enclosing function by name.
// MIDDLE is joined to the format string, so it must be a literal. The mode is printed by length
// because it need not be terminated.
#define CREATE_FAIL(MIDDLE, ...)                                                                            \
  PX_STAMP(g_px, PX_ERR, kUnit,                                                                             \
           "[%s] err: mp4_file_create(file_name[%s], open_mode[%p{%*.*s}], open_mode_len[%ld]) " MIDDLE     \
           " %s:%d\r\n",                                                                                    \
           mp4_text_or_null(file_name), static_cast<const void *>(open_mode), mode_len, mode_len,           \
           open_mode != nullptr ? open_mode : "", static_cast<long>(open_mode_len), ##__VA_ARGS__)

mp4_file *mp4_file_create(const char *file_name, const char *open_mode, uint32_t open_mode_len) {
  const int mode_len = open_mode != nullptr ? static_cast<int>(open_mode_len) : 0;
  if (file_name == nullptr || open_mode == nullptr || open_mode_len == 0) {
    CREATE_FAIL("failed with invalid param.");
    return nullptr;
  }
  const std::string temp = temp_name_for(file_name, static_cast<uint32_t>(time_tick_ms()));
  mp4_file *file = static_cast<mp4_file *>(calloc(1, sizeof(mp4_file)));
  // Gives the stream its type's own initial values, which zeroed bytes need not match; release
  // closes the stream even when it was never opened.
  if (file != nullptr) file->stream = mp4_stream{};
  if (file == nullptr || len_str_dup(&file->file_name, static_cast<uint32_t>(strlen(file_name)), file_name) != 0 ||
      len_str_dup(&file->temp_name, static_cast<uint32_t>(temp.size()), temp.data()) != 0) {
    CREATE_FAIL("failed with malloc() mp4-file.");
    if (file != nullptr) release(file);
    return nullptr;
  }
  // Any prefix counts, so "r" alone also reads. An unknown mode is refused before anything on disk
  // is touched.
  const bool reading = mp4_word_prefix(open_mode, open_mode_len, "rb");
  if (!reading && !mp4_word_prefix(open_mode, open_mode_len, "wb+")) {
    CREATE_FAIL("failed when fopen() with un-support mode.");
    release(file);
    return nullptr;
  }
  file->write_mode = reading ? 0 : 1;
  const int open_err =
      reading ? mp4_stream_open_read(&file->stream, file_name) : mp4_stream_create(&file->stream, file_name);
  if (open_err != 0) {
    CREATE_FAIL("failed when fopen() with syserr[%s].", strerror(open_err));
    release(file);
    // Set after release, because the freeing and closing there may overwrite errno; this way the
    // caller can still tell EEXIST from other causes.
    errno = open_err;
    return nullptr;
  }
  if (new_box(&file->root, nullptr, "mp4 ", 0) != 0) {
    CREATE_FAIL("failed when mp4_new_box(mp4).");
    release(file);
    return nullptr;
  }
  if (reading) {
    int32_t ret = mp4_parse_file(file);
    if (ret != 0) {
      CREATE_FAIL("failed when mp4_parse_file().");
    } else {
      // ret carries the outcome from step to step: 1 means the format is present and its
      // configuration is fetched, 0 means it is absent, which is no error by itself, and a
      // negative value skips the remaining steps.
      const int32_t has_audio = ret = mp4_format_type_is_exist(file->root, "mp4a", 4);
      if (ret == 1 && (ret = mp4_get_aac_configure(file->root, &file->aac)) != 0)
        CREATE_FAIL("failed when mp4_get_aac_configure().");
      if (ret >= 0) {
        const int32_t has_video = ret = mp4_format_type_is_exist(file->root, "avc1", 4);
        if (ret == 1 && (ret = mp4_get_h264_configure(file->root, &file->h264)) != 0)
          CREATE_FAIL("failed when mp4_get_h264_configure().");
        // One kind of media is enough; only a file with neither "mp4a" nor "avc1" is turned down
        // here.
        if (has_video == 0 && has_audio == 0) ret = -8;
      }
      if (ret >= 0 && (ret = mp4_file_size_mode(file)) != 0) CREATE_FAIL("failed when mp4_file_size_mode().");
    }
    if (ret < 0) {
      release(file);
      return nullptr;
    }
    return file;
  }
  if (mp4_file_create_fixed_head(file) != 0) {
    CREATE_FAIL("failed when mp4_file_create_file_box().");
    release(file);
    return nullptr;
  }
  file->payload_size = 0;
  file->large_mode = 0;
  // The reserve and the start of the data begin equal. Destroy later takes a difference between
  // them as the sign that the media were relocated, so code that changes the reserve must move
  // both.
  file->head_reserve = MP4_HEAD_RESERVE;
  file->data_start = MP4_HEAD_RESERVE;
  file->write_offset = MP4_HEAD_RESERVE;
  // Track IDs in MP4 start at 1; zero is not a valid ID.
  file->next_track_id = 1;
  if (const int err = mp4_stream_seek(&file->stream, MP4_HEAD_RESERVE)) {
    CREATE_FAIL("failed when fseek() with syserr[%s].", strerror(err));
    release(file);
    return nullptr;
  }
  return file;
}

// Needs name, name_len and kind_len in the enclosing function, besides its parameters.
#define TRACK_FAIL(MIDDLE, ...)                                                                                  \
  PX_STAMP(g_px, PX_ERR, kUnit,                                                                                  \
           "[%s] err: mp4_file_create_track(file[%p{%*.*s}], h264[%p], aac[%p], media_type[%p{%*.*s}], "         \
           "type_len[%ld]) " MIDDLE " %s:%d\r\n",                                                                \
           static_cast<void *>(file), name_len, name_len, name, static_cast<void *>(h264),                      \
           static_cast<void *>(aac), static_cast<const void *>(media_type), kind_len, kind_len,                  \
           media_type != nullptr ? media_type : "", static_cast<long>(type_len), ##__VA_ARGS__)

// Declares var in the surrounding scope and returns null from the enclosing function on failure.
// It expands to two statements, so under an if it must stand in braces. Boxes are appended in the
// order of use, which fixes their order within the parent.
#define ADD_BOX(var, parent, type, full, MIDDLE) \
  mp4_box *var = add_child(parent, type, full);  \
  if (var == nullptr) {                          \
    TRACK_FAIL(MIDDLE);                          \
    return nullptr;                              \
  }

namespace {
// Copies the caller's AAC configurations into the file, filling the three
// fields read from each AudioSpecificConfig. Returns false when a copy
// cannot be allocated.
bool copy_aac(mp4_file *file, mp4_aac *aac) {
  mp4_aac_data *n = aac->adts.list;
  // Walks by count without a null test, which holds because aac_usable has already followed the
  // same nodes.
  for (uint32_t i = 0; i < aac->count; ++i, n = n->next) {
    mfmt_aac_config cfg{};
    mfmt_audio_aac_config_decode(n->data, n->len, &cfg);  // readable: aac_usable checked it
    // The decoded fields go into the caller's node first and from there into the copy, so both
    // records agree afterwards.
    n->object_type = cfg.object_type;
    n->sr_idx = cfg.sr_idx;
    n->channels = cfg.channels;
    mp4_aac_data *copy = mp4_aac_data_new(n->data, n->len);
    if (copy == nullptr) return false;
    copy->object_type = n->object_type;
    copy->sr_idx = n->sr_idx;
    copy->channels = n->channels;
    // The file owns the copy from here; those added before a later allocation fails are freed with
    // the handle.
    mp4_aac_add(&file->aac, copy);
  }
  return true;
}

bool aac_usable(const mp4_aac *aac) {
  if (aac == nullptr || aac->count == 0) return false;
  const mp4_aac_data *n = aac->adts.list;
  for (uint32_t i = 0; i < aac->count; ++i, n = n->next) {
    mfmt_aac_config cfg{};
    // An AudioSpecificConfig opens with 5 bits of object type, 4 of frequency index and 4 of
    // channel configuration: 13 bits, hence at least two bytes. The null test comes first and
    // catches a list shorter than its count.
    if (n == nullptr || n->len < 2 || mfmt_audio_aac_config_decode(n->data, n->len, &cfg) != 0) return false;
  }
  return true;
}

// Checks structure only: both lists must hold as many nodes as they claim, and a node with a
// length must have bytes. Whether an SPS can be decoded shows later, when its copy is parsed.
bool h264_usable(const mp4_h264 *h264) {
  if (h264 == nullptr || h264->sps_count == 0 || h264->pps_count == 0) return false;
  const mp4_h264_data *n = h264->sps.list;
  for (uint32_t i = 0; i < h264->sps_count; ++i, n = n->next) {
    if (n == nullptr || (n->len != 0 && n->data == nullptr)) return false;
  }
  n = h264->pps.list;
  for (uint32_t i = 0; i < h264->pps_count; ++i, n = n->next) {
    if (n == nullptr || (n->len != 0 && n->data == nullptr)) return false;
  }
  return true;
}
}  // namespace

mp4_track *mp4_file_create_track(mp4_file *file, mp4_h264 *h264, mp4_aac *aac, const char *media_type,
                                 uint32_t type_len) {
  // Worked out before the arguments are checked, so that the failure log can run even with a null
  // file or media type.
  const int name_len = file != nullptr ? static_cast<int>(file->file_name.len) : 0;
  const char *name = file != nullptr && file->file_name.data != nullptr ? file->file_name.data : "";
  const int kind_len = media_type != nullptr ? static_cast<int>(type_len) : 0;
  if (file == nullptr || media_type == nullptr || type_len == 0) {
    TRACK_FAIL("failed with invalid param.");
    return nullptr;
  }
  // Prefix matching makes "a" stand for "aac", "t" for "tx3g" and "h" for "h264"; the three differ
  // in their first letter, so no input fits two.
  const bool audio = mp4_word_prefix(media_type, type_len, "aac");
  const bool text = !audio && mp4_word_prefix(media_type, type_len, "tx3g");
  if (!audio && !text && !mp4_word_prefix(media_type, type_len, "h264")) {
    TRACK_FAIL("failed  because type is not support.");
    return nullptr;
  }
  if (audio) {
    // The whole record is checked before the first copy, so a refused one leaves the file's
    // configuration untouched.
    if (!aac_usable(aac)) {
      TRACK_FAIL("failed when create track with aac->count[%ld].", static_cast<long>(aac != nullptr ? aac->count : 0));
      return nullptr;
    }
    if (!copy_aac(file, aac)) {
      TRACK_FAIL("failed when calloc() mp4_aac_data.");
      return nullptr;
    }
  } else if (!text) {
    if (!h264_usable(h264)) {
      TRACK_FAIL("failed when create track with param sps_count[%ld], pps_count[%ld].",
                 static_cast<long>(h264 != nullptr ? h264->sps_count : 0),
                 static_cast<long>(h264 != nullptr ? h264->pps_count : 0));
      return nullptr;
    }
    mp4_h264_data *n = h264->sps.list;
    for (uint32_t i = 0; i < h264->sps_count; ++i, n = n->next) {
      mp4_h264_data *copy = mp4_h264_data_new(n->data, n->len);
      if (copy == nullptr) {
        TRACK_FAIL("failed when calloc() mp4_h264_data.");
        return nullptr;
      }
      // Added before it is decoded, so the file already owns the copy if decoding fails. Width and
      // height are stored in the copy only; the caller's SPS node stays as it was.
      mp4_h264_add_sps(&file->h264, copy);
      if (mfmt_video_h264_decode_sps(copy->data, copy->len, &copy->width, &copy->height) != 0) {
        TRACK_FAIL("failed when mfmt_video_h264_decode_sps().");
        return nullptr;
      }
    }
    n = h264->pps.list;
    for (uint32_t i = 0; i < h264->pps_count; ++i, n = n->next) {
      mp4_h264_data *copy = mp4_h264_data_new(n->data, n->len);
      if (copy == nullptr) {
        TRACK_FAIL("failed when calloc() mp4_h264_data.");
        return nullptr;
      }
      mp4_h264_add_pps(&file->h264, copy);
    }
  }

  mp4_box *moov = mp4_box_find(file->root, "moov");
  if (moov == nullptr) return nullptr;
  ADD_BOX(trak, moov, "trak", 0, "failed when create moov.trak box.");
  ADD_BOX(tkhd, trak, "tkhd", 1, "failed when create trak.tkhd box.");
  // The ID is used first and advanced only after the box was filled: the first track gets 1, the
  // second 2.
  if (set_tkhd_box(tkhd, 0, file->next_track_id, 1, audio ? 1 : 0, 0, 0, 0) != 0) {
    TRACK_FAIL("failed when set_tkhd_box().");
    return nullptr;
  }
  ++file->next_track_id;
  ADD_BOX(mdia, trak, "mdia", 0, "failed when create trak.mdia.");
  ADD_BOX(mdhd, mdia, "mdhd", 1, "failed when create mdia.mdhd.");
  ADD_BOX(hdlr, mdia, "hdlr", 1, "failed when create mdia.hdlr.");
  ADD_BOX(minf, mdia, "minf", 0, "failed when create mdia.minf.");
  // "minf" takes one media header, chosen by kind: "smhd" for sound, "nmhd" for text, "vmhd" for
  // video. The variable ends with its braces, but the box stays in the tree.
  if (audio) {
    ADD_BOX(smhd, minf, "smhd", 1, "failed when create minf.smhd.");
  } else if (text) {
    ADD_BOX(nmhd, minf, "nmhd", 1, "failed when create minf.nmhd.");
  } else {
    ADD_BOX(vmhd, minf, "vmhd", 1, "failed when create minf.vmhd.");
  }
  // Provisional name: the completion writes the final one.
  if (set_hdlr_box(hdlr, 0, audio ? "soun" : text ? "sbtl" : "vide", "corvex", 6) != 0) {
    TRACK_FAIL("failed when set hdlr box.");
    return nullptr;
  }
  ADD_BOX(dinf, minf, "dinf", 0, "failed when create minf.dinf.");
  ADD_BOX(stbl, minf, "stbl", 0, "failed when create minf.stbl.");
  ADD_BOX(dref, dinf, "dref", 1, "failed when create dinf.dref.");
  ADD_BOX(url, dref, "url ", 1, "failed when create dref.url.");
  // Flag 1 in a "url " entry says that the media are in this same file, so no location is given.
  // The entry must be complete before set_dref_box takes it over.
  if (set_url_box(url, 1, nullptr, 0) != 0) {
    TRACK_FAIL("failed when set_url_bok().");
    return nullptr;
  }
  if (set_dref_box(dref, url) != 0) {
    TRACK_FAIL("failed when set_dref_box().");
    return nullptr;
  }
  // The entry lives on only as bytes inside "dref".
  mp4_box_unlink(url);
  // Unlinked first, since otherwise "dref" would keep a child pointer to freed memory and
  // releasing the tree would reach it again.
  mp4_box_free(url);
  ADD_BOX(stsd, stbl, "stsd", 1, "failed when create stbl.stsd.");
  ADD_BOX(stts, stbl, "stts", 1, "failed when create stbl.stts.");
  ADD_BOX(stsc, stbl, "stsc", 1, "failed when create stbl.stsc.");
  ADD_BOX(stco, stbl, "stco", 1, "failed when create stbl.stco.");
  ADD_BOX(stsz, stbl, "stsz", 1, "failed when create stbl.stsz.");
  if (!audio && !text) {
    // Without an "stss" table every sample counts as a sync sample, which suits audio and text;
    // video has to list its key frames.
    ADD_BOX(stss, stbl, "stss", 1, "failed when create stbl.stss.");
  }
  // After a switch to 64-bit offsets, a new track starts with "co64" too.
  if (file->large_mode) memcpy(stco->type, "co64", 4);

  // Made last, so a failure while building the boxes never leaves a half-filled record in the
  // ring.
  mp4_track *track = static_cast<mp4_track *>(calloc(1, sizeof(mp4_track)));
  if (track == nullptr) {
    TRACK_FAIL("failed when calloc() mp4_track.");
    return nullptr;
  }
  track->file = file;
  track->trak = trak;
  // Video drops samples until its first key frame; audio and text start at once. The other fields
  // stay zero, including check_nal, which the caller sets.
  track->wait_key_frame = audio || text ? 0 : 1;
  mp4_ring_append(&file->tracks.list, track);
  ++file->tracks.count;
  return track;
}

int32_t mp4_file_set_start_time(mp4_file *file, uint64_t unix_ms) {
  if (file == nullptr) return -2;
  // Zero means that no time was given, so passing 0 has the same effect as not calling this.
  file->start_time_ms = unix_ms;
  return 0;
}

int32_t mp4_file_set_window(mp4_file *file, uint32_t from_ms, uint32_t to_ms) {
  if (file == nullptr) return -2;
  // Refusing empty windows keeps window_to at 1 or more in any accepted window, which leaves 0
  // free to mean no window. A call with (0, 0) therefore gives -3 and does not remove a window set
  // earlier.
  if (to_ms <= from_ms) return -3;
  file->window_from = from_ms;
  file->window_to = to_ms;
  return 0;
}

// The order matters: header, close, rename, release. The final name is given only after the header
// was written and the close succeeded. Log calls precede release because name points into the
// handle, and error codes are copied out for the same reason.
int32_t mp4_file_destroy(mp4_file *file) {
  if (file == nullptr) {
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_destroy(file[%p{%s}]) with invalid param. %s:%d\r\n",
             static_cast<void *>(file), "(null)");
    return -2;
  }
  const char *name = file->file_name.data != nullptr ? file->file_name.data : "";
  if (file->write_mode && file->stream.failed != 0) {
    // The failed write was reported when it happened; the file holds part
    // of its media and no header, and stays so.
    const int err = file->stream.failed;
    PX_STAMP(g_px, PX_WARN, kUnit, "[%s] warn: mp4_file_destroy(file[%p{%s}]) left unfinished after a failed write with syserr[%s]. %s:%d\r\n",
             static_cast<void *>(file), name, strerror(err));
    release(file);
    return err;
  }
  if (file->write_mode) {
    int32_t ret = mp4_file_write_tree(file);
    if (ret != 0) {
      PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_destroy(file[%p{%s}]) failed when mp4_file_write_tree(). %s:%d\r\n",
               static_cast<void *>(file), name);
      // A write that failed on the way names the cause (a full disk).
      if (file->stream.failed != 0) ret = file->stream.failed;
      release(file);
      return ret;
    }
  }
  // Closed here and not left to release, so that an error reported only at closing reaches the
  // caller.
  if (const int err = mp4_stream_close(&file->stream)) {
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_destroy(file[%p{%s}]) failed when fclose() with syserr[%s]. %s:%d\r\n",
             static_cast<void *>(file), name, strerror(err));
    release(file);
    return err;
  }
  // With equal offsets the media were written under the final name and nothing needs renaming.
  // Handles opened for reading never get to the rename.
  if (file->write_mode && file->data_start != file->head_reserve &&
      os_fs_rename(OS_FS_CWD, file->temp_name.data, OS_FS_CWD, file->file_name.data, false) != 0) {
    const int ret = -1;
    // Taken before logging, which could change errno.
    const int err = errno;
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_destroy(file[%p{%s}]) failed when rename() from[%s] with syserr[%s]. %s:%d\r\n",
             static_cast<void *>(file), name, file->temp_name.data, strerror(err));
    release(file);
    return ret;
  }
  release(file);
  return 0;
}

int32_t mp4_file_reserve_head(mp4_file *file, uint64_t bytes) {
  if (file == nullptr || !file->write_mode || file->stream.fd < 0) {
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_reserve_head(file[%p]) failed with bad param. %s:%d\r\n",
             static_cast<void *>(file));
    return -2;
  }
  // Once media bytes are counted they lie at the old offset, so the reserve can no longer move.
  // Declaring tracks beforehand does no harm.
  if (bytes < 64 || file->payload_size != 0) {
    PX_STAMP(g_px, PX_ERR, kUnit,
             "[%s] err: mp4_file_reserve_head(file[%p], bytes[%I64u]) failed: too small, or samples written. %s:%d\r\n",
             static_cast<void *>(file), bytes);
    return -3;
  }
  // The seek comes before the fields change, so a failed one leaves the old layout values in
  // place.
  if (const int err = mp4_stream_seek(&file->stream, bytes)) {
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_reserve_head(file[%p]) failed when fseek() with syserr[%s]. %s:%d\r\n",
             static_cast<void *>(file), strerror(err));
    return err;
  }
  // All three move together; a reserve differing from data_start would make destroy rename a
  // temporary file.
  file->head_reserve = bytes;
  file->data_start = bytes;
  file->write_offset = bytes;
  return 0;
}

uint64_t mp4_head_size(const mp4_track_plan *tracks, uint32_t count, int32_t large) {
  // "ftyp", "moov" with "mvhd", "skip", "wide" and the "mdat" header.
  uint64_t bytes = 32 + 8 + 108 + 8 + 16;
  // A null plan or a count of 0 yields just the fixed part, 32 + 8 + 108 + 8 + 16 = 172 bytes.
  for (uint32_t k = 0; tracks != nullptr && k < count; ++k) {
    // The track's boxes up to its tables, its edit list and the table heads:
    // about 600 bytes, taken generously.
    constexpr uint64_t kTrackBoxes = 1024;
    const mp4_track_plan &t = tracks[k];
    // Counts a chunk offset for each sample, as if every sample were its own chunk. One track of
    // 1000 samples, 40 sync samples, 1 run and a 150-byte entry adds 1024 + 150 + 8000 + 8 + 160 =
    // 9342, for 9514 in total; 64-bit offsets add 4000 more. The counts are 64-bit, so the
    // products do not wrap at 32 bits.
    bytes += kTrackBoxes + t.entry_bytes + t.samples * (4 + (large ? 8 : 4)) + t.duration_runs * 8 + t.sync_samples * 4;
  }
  return bytes;
}
