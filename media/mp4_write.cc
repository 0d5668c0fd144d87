// Appending samples, writing the header, and relocating the media when the
// header outgrows its reserve.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/printf_ex.h"
#include "media/mp4_bytes.h"
#include "media/mp4_lib_internal.h"
#include "media/mp4_tree.h"
#include "platform/fs.h"

// Stores samples in an MP4 file as they arrive and writes the box tree in front of them at the
// end. A stored sample extends its track's tables in memory and its bytes go to the stream at
// write_offset, so the front of the file stays unwritten until mp4_file_write_tree fills it. When
// the header needs more room than lies before the media, the tree writer first has
// mp4_file_move_data copy the payload into a new file and shift the chunk offsets. large_mode
// decides throughout between 32-bit and 64-bit offsets. Box and parameter errors made here are
// negative, while stream failures come back as errno values.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_lib");

namespace {
const char kUnit[] = "mp4_lib";
const size_t kMoveBlock = 40960;


// Where a video sample's bytes to store begin, whether it holds an IDR
// slice, and whether anything is left once leading SPS/PPS/type-16 units
// are cut off.
struct nal_scan {
  uint32_t start = 0;
  bool key = false;
  bool cut = false;
};

// Walks units that each carry a four-byte length prefix. Leading units of type 7, 8 or 16 push
// start forward until another kind is met; later ones stay in the sample. With lengths 10 (type
// 7), 4 (type 8) and 100 (type 5), start goes to 14, then 22, and stays there while key becomes
// true.
nal_scan scan_nal_units(const uint8_t *data, uint32_t len) {
  nal_scan s;
  bool other_met = false;
  uint64_t at = 0;
  // at never passes len, because a unit is only stepped over once it is known to fit, so this
  // unsigned difference cannot wrap. More than four bytes left also means that data[at + 4] may be
  // read.
  while (len - at > 4) {
    const uint64_t unit = mp4_get32(data + at);
    // A length that runs past the sample ends the scan; what was found up to there still counts.
    if (unit + 4 > len - at) break;
    // An empty unit has no type byte, so it is taken as type 0, which ends the leading run.
    const uint32_t type = unit != 0 ? (data[at + 4] & 0x1F) : 0;
    if (type == 5) {
      s.key = true;
      other_met = true;
    } else if ((type == 7 || type == 8 || type == 16) && !other_met) {
      s.start = static_cast<uint32_t>(at + 4 + unit);
      s.cut = true;
    } else {
      other_met = true;
    }
    at += 4 + unit;
  }
  return s;
}

const char *handler_type(const mp4_box *trak) {
  const mp4_box *hdlr = mp4_box_find_path(trak, {"mdia", "hdlr"});
  // The 12 bytes are the box header with version and flags, which data leaves out; the 8 are the
  // field before the type and the type itself. The result points into the box and has no
  // terminator, so compare exactly four bytes.
  if (hdlr == nullptr || hdlr->size < 12 + 8 || hdlr->data == nullptr) return "";
  return reinterpret_cast<const char *>(hdlr->data + 4);
}
}  // namespace

// Expects variables named track and sample where it is used, and copes with a null sample. WORD
// and MIDDLE must be string literals, since they are joined to the format. The first %s and the
// closing %s:%d get no argument here and are left to PX_STAMP.
#define SAMPLE_MSG(SEV, WORD, MIDDLE, ...)                                                                   \
  PX_STAMP(g_px, SEV, kUnit,                                                                                 \
           "[%s] " WORD ": mp4_file_write_sample(track[%p], sample[%p{len[%ld],tick[%ld]}]) " MIDDLE         \
           " %s:%d\r\n",                                                                                     \
           static_cast<void *>(track), static_cast<void *>(sample),                                         \
           static_cast<long>(sample != nullptr ? sample->len : 0),                                           \
           static_cast<long>(sample != nullptr ? sample->time_stamp : 0), ##__VA_ARGS__)

namespace {

// Returning 0 does not mean the sample was stored: one with nothing left after the cut, or one
// arriving before the awaited key frame, is dropped with 0 as well. Both exits come before the
// tables are touched, so a dropped sample leaves no entry.
int32_t write_sample(mp4_track *track, mp4_sample *sample, bool by_ref) {
  // Samples of 2 to 4 bytes pass only on a text track; elsewhere a sample must be longer than a
  // four-byte length prefix.
  if (track == nullptr || track->file == nullptr || sample == nullptr || sample->data == nullptr || sample->len < 2 ||
      (sample->len <= 4 && !mp4_trak_is_text(track->trak))) {
    SAMPLE_MSG(PX_ERR, "err", "failed with invalid param.");
    return -3;
  }
  mp4_file *file = track->file;
  // Beyond the threshold, or when the 32-bit "mdat" size could no longer
  // hold the payload, chunk offsets and the "mdat" header go 64-bit.
  if (!file->large_mode &&
      (file->payload_size > MP4_LARGE_THRESHOLD || file->payload_size + sample->len + 16 > 0xFFFFFFFFULL)) {
    // With payload_size 4294967000 and a 300-byte sample the sum is 4294967316, above 4294967295,
    // so the switch happens now. It has to come before the table lookup below, which picks "co64"
    // or "stco" by large_mode, and the mode is set only once the conversion succeeded.
    const int32_t ret = switch_to_large_file(file->root);
    if (ret != 0) {
      SAMPLE_MSG(PX_ERR, "err", "failed when switch file to large mode with ret_code[%ld].", static_cast<long>(ret));
      return ret;
    }
    file->large_mode = 1;
  }

  const uint8_t *bytes = sample->data;
  uint32_t len = sample->len;
  bool key_seen = false;
  if (track->check_nal) {
    const nal_scan s = scan_nal_units(sample->data, sample->len);
    key_seen = s.key;
    if (s.cut) {
      bytes += s.start;
      len -= s.start;
      if (len <= 4) return 0;
    }
    // A disagreement is only logged; the sample is stored either way.
    if (sample->key_frame && !key_seen)
      SAMPLE_MSG(PX_WARN, "warn", "meet sample telled key-frame but check data is none.");
    else if (!sample->key_frame && key_seen)
      SAMPLE_MSG(PX_WARN, "warn", "meet sample telled none-key-frame but check is key frame.");
  }
  // Either source is enough: the caller's flag or an IDR slice found by the scan. Without
  // check_nal the flag alone decides.
  const bool key = sample->key_frame != 0 || key_seen;
  if (track->wait_key_frame) {
    // Samples are discarded until the first key frame, so that the track starts with one that
    // decodes by itself.
    if (!key) return 0;
    track->wait_key_frame = 0;
  }

  mp4_box *stbl = mp4_box_find_path(track->trak, {"mdia", "minf", "stbl"});
  mp4_box *stsz = mp4_box_find(stbl, "stsz");
  mp4_box *offsets = mp4_box_find(stbl, file->large_mode ? "co64" : "stco");
  mp4_box *stts = mp4_box_find(stbl, "stts");
  if (stsz == nullptr || offsets == nullptr || stts == nullptr) return -8;
  // A sample's duration is only known when the next one of its track
  // arrives, so "stts" trails "stsz" by one entry until the completion adds
  // the last sample's.
  const bool first_sample = stsz->size <= 12;
  // first_sample has to be taken before this call, because adding the size makes the box grow
  // beyond its bare 12 bytes.
  int32_t ret = set_stsz_box(stsz, len);
  if (ret != 0) {
    SAMPLE_MSG(PX_ERR, "err", "failed when set stsz box.");
    return ret;
  }
  if (file->large_mode) {
    if ((ret = set_co64_box(offsets, file->write_offset)) != 0) {
      SAMPLE_MSG(PX_ERR, "err", "failed when set co64 box.");
      return ret;
    }
  } else if ((ret = set_stco_box(offsets, static_cast<uint32_t>(file->write_offset))) != 0) {
    SAMPLE_MSG(PX_ERR, "err", "failed when set stco box.");
    return ret;
  }

  if (first_sample) {
    track->first_time_stamp = sample->time_stamp;
  } else {
    // Decoding times must rise: a repeated stamp would give the previous
    // sample no duration.
    if (sample->time_stamp <= track->last_time_stamp) {
      SAMPLE_MSG(PX_ERR, "err", "sample->time_stamp = %ld, track->last_time_stamp = %ld.",
                 static_cast<long>(sample->time_stamp), static_cast<long>(track->last_time_stamp));
      // The raised stamp is written into the caller's sample and later becomes last_time_stamp.
      // After 3000, a second 3000 is stored as 3001 with a duration of 1 for the sample before it,
      // and a following 3001 becomes 3002.
      sample->time_stamp = track->last_time_stamp + 1;
    }
    const uint32_t previous = sample->time_stamp - track->last_time_stamp;
    if ((ret = set_stts_box(stts, 1, previous)) != 0) {
      SAMPLE_MSG(PX_ERR, "err", "failed when set stts box.");
      return ret;
    }
    track->last_duration = previous;
  }

  if (const int err = by_ref ? mp4_stream_write_ref(&file->stream, bytes, len)
                             : mp4_stream_write(&file->stream, bytes, len)) {
    SAMPLE_MSG(PX_ERR, "err", "failed when fwrite() with syserr[%s].", strerror(err));
    return err;
  }
  // Only video tracks list their key frames. The second field of "stsz" is the sample count, which
  // already includes this sample, so it serves as the 1-based number "stss" wants: the first
  // stored sample gives 1.
  if (key && memcmp(handler_type(track->trak), "vide", 4) == 0) {
    if ((ret = set_stss_box(mp4_box_find(stbl, "stss"), mp4_get32(stsz->data + 4))) != 0) {
      SAMPLE_MSG(PX_ERR, "err", "failed when set stss box.");
      return ret;
    }
  }
  // Advanced only after the write succeeded, and after the offset table took the old value, which
  // is where this sample begins.
  file->write_offset += len;
  file->payload_size += len;
  track->last_time_stamp = sample->time_stamp;
  return 0;
}

}  // namespace

int32_t mp4_file_write_sample(mp4_track *track, mp4_sample *sample) { return write_sample(track, sample, false); }

// Shares all checks and table updates with mp4_file_write_sample; only the stream call that
// receives the bytes differs.
int32_t mp4_file_write_sample_ref(mp4_track *track, mp4_sample *sample) { return write_sample(track, sample, true); }

int32_t mp4_file_flush(mp4_file *file) {
  if (file == nullptr || !file->write_mode || file->stream.fd < 0) {
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_flush(file[%p]) with invalid param. %s:%d\r\n",
             static_cast<void *>(file));
    return -2;
  }
  const int err = mp4_stream_flush(&file->stream);
  if (err != 0) {
    PX_STAMP(g_px, PX_ERR, kUnit, "[%s] err: mp4_file_flush(file[%p{%s}]) failed with syserr[%s]. %s:%d\r\n",
             static_cast<void *>(file), file->file_name.data, strerror(err));
  }
  return err;
}

namespace {
// Writes one "trak" in the order the completion sized it.
int32_t write_trak(mp4_file *file, mp4_box *trak) {
  mp4_stream *fp = &file->stream;
  mp4_box *tkhd = mp4_box_find(trak, "tkhd");
  if (tkhd == nullptr || tkhd->size < 12 + 34) return -8;
  // In a version 0 "tkhd" this field is the volume, non-zero for sound, and the size check above
  // covers it (32 + 2 bytes). A track with volume 0 that is not text is therefore written as
  // video, with "vmhd" and "stss".
  const bool audio = mp4_get16(tkhd->data + 32) != 0;
  const bool text = !audio && mp4_trak_is_text(trak);
  mp4_box *mdia = nullptr;
  mp4_box *minf = nullptr;
  mp4_box *dinf = nullptr;
  mp4_box *stbl = nullptr;
  int32_t ret = 0;
  // Here and below the last argument is 1 for box types that carry version and flags, and 0 for
  // plain ones.
  if ((ret = mp4_box_write(fp, trak, 0)) != 0 || (ret = mp4_box_write(fp, tkhd, 1)) != 0) return ret;
  mp4_box *edts = mp4_box_find(trak, "edts");
  // The edit list is optional: a track without "edts" is written without it.
  if (edts != nullptr &&
      ((ret = mp4_box_write(fp, edts, 0)) != 0 || (ret = mp4_write_box(edts, nullptr, fp, "elst", 1)) != 0))
    return ret;
  // Each parent is written before its children, and the call also hands back the pointer the next
  // lookups start from, so the order of this chain matters twice. The first failure ends it.
  if ((ret = mp4_write_box(trak, &mdia, fp, "mdia", 0)) != 0 || (ret = mp4_write_box(mdia, nullptr, fp, "mdhd", 1)) != 0 ||
      (ret = mp4_write_box(mdia, nullptr, fp, "hdlr", 1)) != 0 || (ret = mp4_write_box(mdia, &minf, fp, "minf", 0)) != 0 ||
      (ret = mp4_write_box(minf, nullptr, fp, audio ? "smhd" : text ? "nmhd" : "vmhd", 1)) != 0 ||
      (ret = mp4_write_box(minf, &dinf, fp, "dinf", 0)) != 0 || (ret = mp4_write_box(dinf, nullptr, fp, "dref", 1)) != 0 ||
      (ret = mp4_write_box(minf, &stbl, fp, "stbl", 0)) != 0)
    return ret;
  static const char *const kTables[] = {"stsd", "stts", "stsc", "stsz"};
  for (const char *type : kTables) {
    if ((ret = mp4_write_box(stbl, nullptr, fp, type, 1)) != 0) return ret;
  }
  if ((ret = mp4_write_box(stbl, nullptr, fp, file->large_mode ? "co64" : "stco", 1)) != 0) return ret;
  if (!audio && !text && (ret = mp4_write_box(stbl, nullptr, fp, "stss", 1)) != 0) return ret;
  return 0;
}
}  // namespace

// Works from the front of the file: "ftyp", "moov" with its tracks and "skip", then a jump to the
// 16 bytes just before the media for the "mdat" header. The media itself is not rewritten unless
// it has to move.
int32_t mp4_file_write_tree(mp4_file *file) {
  if (file == nullptr || file->stream.fd < 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed with param file[%p]. %s:%d.\n", static_cast<void *>(file));
    return -2;
  }
  mp4_stream *fp = &file->stream;
  // A seek first writes what was gathered: a failure there is a write's.
  if (const int err = mp4_stream_seek(fp, 0)) {
    if (fp->failed != 0) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when write data into file with system error no[%d]. %s:%d.\n", err);
      return err;
    }
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed. %s:%d.\n");
    return -7;
  }
  int32_t ret = mp4_adjust_box(file);
  if (ret != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed because adjust box failed. %s:%d.\n");
    return ret;
  }
  // The root size less the payload is what must fit before the media. With a root of 1050000, a
  // payload of 1000000 and data_start at 40000, the 50000 bytes needed do not fit and the media
  // moves. fp stays valid because it points at the member whose content the move replaces, and the
  // move leaves the position at 0.
  if (file->root->size - file->payload_size > file->data_start && (ret = mp4_file_move_data(file)) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when move data with ret_code[%ld]. %s:%d.\n",
            static_cast<long>(ret));
    return ret;
  }
  mp4_box *root = file->root;
  mp4_box *ftyp = mp4_box_find(root, "ftyp");
  mp4_box *moov = mp4_box_find(root, "moov");
  if (ftyp == nullptr || moov == nullptr) return -8;
  // "ftyp" has only the plain 8-byte header, so everything after that is content.
  const size_t ftyp_content = static_cast<size_t>(ftyp->size - 8);
  if ((ret = mp4_box_write(fp, ftyp, 0)) != 0 || mp4_stream_write(fp, ftyp->data, ftyp_content) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed. %s:%d.\n");
    return ret != 0 ? ret : -5;
  }
  if ((ret = mp4_box_write(fp, moov, 0)) != 0 || (ret = mp4_write_box(moov, nullptr, fp, "mvhd", 1)) != 0) return ret;
  if ((ret = mp4_for_each_trak(moov, [file](mp4_box *trak) { return write_trak(file, trak); })) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed. %s:%d.\n");
    return ret;
  }
  if ((ret = mp4_write_box(root, nullptr, fp, "skip", 0)) != 0) return ret;
  // The 16 bytes hold either "wide" and a short "mdat" header, 8 bytes each, or one extended
  // "mdat" header. Either way the header ends exactly at data_start: for 40960, "wide" lies at
  // 40944 and "mdat" at 40952.
  if (const int err = mp4_stream_seek(fp, file->data_start - 16)) {
    if (fp->failed != 0) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when write data into file with system error no[%d]. %s:%d.\n", err);
      return err;
    }
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed because seek file position failed. %s:%d.\n");
    return -7;
  }
  if ((ret = mp4_write_box(root, nullptr, fp, "wide", 0)) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when write wide box. %s:%d.\n");
    return ret;
  }
  if (file->large_mode) {
    // The extended header takes the place of "wide" and runs on 8 bytes.
    if (const int err = mp4_stream_seek(fp, file->data_start - 16)) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when seek file position with system error no[%d]. %s:%d.\n", err);
      return err;
    }
    uint8_t head[16];
    // A 32-bit size of 1 tells readers that the real size follows the type as 64 bits.
    mp4_put32(head, 1);
    memcpy(head + 4, "mdat", 4);
    // The size counts its own 16-byte header: a payload of 5000000000 gives 5000000016.
    mp4_put64(head + 8, file->payload_size + 16);
    if (const int err = mp4_stream_write(fp, head, sizeof head)) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when write data into file with system error no[%d]. %s:%d.\n", err);
      return err;
    }
  } else if ((ret = mp4_write_box(root, nullptr, fp, "mdat", 0)) != 0) {
    return ret;
  }
  // Bytes may still be gathered in the stream, so a late write error shows up here rather than
  // after success was reported.
  if (const int err = mp4_stream_flush(fp)) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_write_tree() failed when write data into file with system error no[%d]. %s:%d.\n", err);
    return err;
  }
  return 0;
}

namespace {
// Adds delta to every chunk offset of every track; false when a box is
// missing.
bool shift_offsets(mp4_box *root, bool large, uint64_t delta) {
  mp4_box *moov = mp4_box_find(root, "moov");
  if (moov == nullptr) return false;
  return mp4_for_each_trak(moov, [large, delta](mp4_box *trak) -> int32_t {
    mp4_box *table = mp4_box_find_path(trak, {"mdia", "minf", "stbl", large ? "co64" : "stco"});
    if (table == nullptr) return -8;
    // A table without content has no count to read, and nothing to shift.
    if (table->size <= 12) return 0;
    const uint32_t n = mp4_get32(table->data);
    for (uint32_t k = 0; k < n; ++k) {
      // Entries follow the four-byte count, so entry 2 of a "co64" lies at data + 20. The 64-bit
      // index keeps the product from wrapping for large counts.
      uint8_t *e = table->data + 4 + (large ? 8 : 4) * uint64_t{k};
      if (large) mp4_put64(e, mp4_get64(e) + delta);
      else mp4_put32(e, static_cast<uint32_t>(mp4_get32(e) + delta));
    }
    return 0;
  }) == 0;
}

// Creates a fresh file beside the target without replacing anything already
// there: a name taken is skipped for the next tick value.
int create_temp(mp4_file *file, mp4_stream *out) {
  int err = EEXIST;
  // Any result but EEXIST, success included, ends the search at once; after 64 taken names the
  // caller gets EEXIST.
  for (int attempt = 0; attempt < 64; ++attempt) {
    if ((err = mp4_stream_create(out, file->temp_name.data)) != EEXIST) return err;
    std::string name(file->temp_name.data, file->temp_name.len);
    // The name must end in eight hex digits and ".mp4", 12 characters in all; a shorter one would
    // make this subtraction wrap. "0000ffff.mp4" is followed by "00010000.mp4", and ffffffff goes
    // round to 00000000.
    const size_t leaf = name.size() - 12;  // "%08x.mp4"
    const uint32_t tick = static_cast<uint32_t>(strtoul(name.substr(leaf, 8).c_str(), nullptr, 16)) + 1;
    char hex[9];
    snprintf(hex, sizeof hex, "%08x", tick);
    name.replace(leaf, 8, hex);
    // The new name is kept in the file object, so that the caller later removes or reports the
    // file that was really tried.
    if (len_str_dup(&file->temp_name, static_cast<uint32_t>(name.size()), name.data()) != 0) return ENOMEM;
  }
  return err;
}
}  // namespace

// Copies the payload into a new file at its new place, then drops the old file and carries on with
// the new one. Afterwards the data is under temp_name, and no rename is done here. The header is
// not written either: mp4_file_write_tree does that next.
int32_t mp4_file_move_data(mp4_file *file) {
  if (file == nullptr || file->root == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed with bad param file[%p]. %s:%d.\n", static_cast<void *>(file));
    return -2;
  }
  const uint64_t new_start = file->root->size - file->payload_size;
  // Continuing with a head_reserve of 40000 and a new start of 50000, delta is 10000, and a chunk
  // offset of 40000 becomes 50000.
  const uint64_t delta = new_start - file->head_reserve;
  // 32-bit chunk offsets must still hold the last sample's moved offset.
  if (!file->large_mode && file->write_offset + delta > 0xFFFFFFFFULL) {
    // Refused before the new file is created, so the old file and the offset tables are unchanged.
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed because chunk offset[%I64u] does not fit 32 bits. %s:%d.\n",
            static_cast<uint64_t>(file->write_offset + delta));
    return -3;
  }
  uint8_t *buf = static_cast<uint8_t *>(malloc(kMoveBlock));
  if (buf == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed with malloc(%ld). %s:%d.\n", static_cast<long>(kMoveBlock));
    return -1;
  }
  mp4_stream out{};
  int err = create_temp(file, &out);
  if (err != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when create temp file[%s] with system error no[%d]. %s:%d.\n",
            file->temp_name.data, err);
    free(buf);
    return err;
  }
  if ((err = mp4_stream_seek(&out, new_start)) != 0 || (err = mp4_stream_seek(&file->stream, file->head_reserve)) != 0)
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when seek file with system error no[%d]. %s:%d.\n", err);
  // A payload of 100000 bytes goes over in blocks of 40960, 40960 and 18080. A failed seek above
  // leaves err set, so the loop is not entered.
  for (uint64_t left = file->payload_size; err == 0 && left != 0;) {
    const size_t block = left < kMoveBlock ? static_cast<size_t>(left) : kMoveBlock;
    if ((err = mp4_stream_read(&file->stream, buf, block)) != 0) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when read data from file with system error no[%d]. %s:%d.\n", err);
    } else if ((err = mp4_stream_write(&out, buf, block)) != 0) {
      PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when write data into file with system error no[%d]. %s:%d.\n", err);
    }
    left -= block;
  }
  free(buf);
  if (err != 0) {
    // The old file's stream takes the failure, so that destroy reports it.
    if (out.failed != 0 && file->stream.failed == 0) file->stream.failed = out.failed;
    // Neither the old file's content nor the offsets have been changed yet, so removing the
    // partial copy is all the undoing needed.
    mp4_stream_close(&out);
    os_fs_remove(OS_FS_CWD, file->temp_name.data, false);
    return err;
  }
  int ret = mp4_stream_close(&file->stream);
  // Taken over even when the close failed, so that file->stream does not keep naming the closed
  // descriptor.
  file->stream = out;
  if (ret != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when close file[%s]. %s:%d.\n", file->file_name.data);
    return ret;
  }
  if ((ret = os_fs_remove(OS_FS_CWD, file->file_name.data, false)) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when remove file[%s]. %s:%d.\n", file->file_name.data);
    return ret;
  }
  // Done only once the copy is complete, so that after a failed copy the tables still match the
  // old file. It must run once per move, because it adds to the stored values.
  if (!shift_offsets(file->root, file->large_mode != 0, delta)) return -8;
  file->data_start = new_start;
  // new_start is exactly the size of what precedes the media, so there is no slack left to pad.
  if ((ret = set_skip_box(mp4_box_find(file->root, "skip"), 0)) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when set skip atom. %s:%d.\n");
    return ret;
  }
  // mp4_file_write_tree goes on writing "ftyp" from the current position, which must be the start
  // of the file.
  if ((ret = mp4_stream_seek(&file->stream, 0)) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: mp4_file_move_data() failed when seek to file position. %s:%d.\n");
    return ret;
  }
  return 0;
}
