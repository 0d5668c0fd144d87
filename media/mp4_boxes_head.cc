// Setters of the header boxes, the data-reference and sample-description
// lists, and the containers.
#include <cstdlib>
#include <cstring>

#include "core/printf_ex.h"
#include "media/mp4_bytes.h"
#include "media/mp4_tree.h"

// Builds box contents in memory in MP4 byte order and keeps each box's size field in step with
// them. For the boxes filled here, data holds only the content, while size also counts the 8-byte
// header and, for full boxes, the 4 bytes of version and flags. Fixed-layout setters fill a stack
// buffer and hand it to replace_content; the two list setters go through append_entry. Container
// setters touch no data and just add a child's size, so a child should have its final size before
// its parent is told. Failures are logged and returned as negative codes.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

const char MP4_HANDLER_NAME[] = "author:corvexlabworks";

namespace {
const char kUnit[] = "mp4_tree";

const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Replaces the content of a full box; -1 when memory runs out (box unchanged).
int32_t replace_content(mp4_box *box, const uint8_t *content, size_t len) {
  // The copy is made before the old block is freed, so a failed malloc leaves the box as it was.
  // Callers set version_flags only after this returns 0, for the same reason. With len 0 nothing
  // is allocated, data becomes null and the call cannot fail.
  uint8_t *copy = nullptr;
  if (len != 0) {
    copy = static_cast<uint8_t *>(malloc(len));
    if (copy == nullptr) return -1;
    memcpy(copy, content, len);
  }
  free(box->data);
  box->data = copy;
  box->cap = len;
  // The 12 covers size, type and version/flags, none of which are in data. The 96 content bytes of
  // mvhd, for example, give a size of 108.
  box->size = 12 + len;
  return 0;
}

// Appends the complete bytes of an entry to a counted list ("dref", "stsd").
// Returns 0; -1 first allocation failed; -4 growth failed.
int32_t append_entry(mp4_box *list, const uint8_t *entry, uint64_t entry_len) {
  // A size of 12 or less means there is no content yet, not even the entry count, so the first
  // call creates the count with value 1. A first entry of 12 bytes gives 16 content bytes and a
  // size of 28.
  if (list->size <= 12) {
    uint8_t *content = static_cast<uint8_t *>(malloc(4 + entry_len));
    if (content == nullptr) return -1;
    mp4_put32(content, 1);
    memcpy(content + 4, entry, entry_len);
    free(list->data);
    list->data = content;
    list->cap = 4 + entry_len;
    list->size = 12 + 4 + entry_len;
    return 0;
  }
  // The used length comes from size, not cap, so the new entry lands right behind the last one.
  // After one 12-byte entry, used is 16; a second one grows the block to 28 bytes and size to 40.
  const uint64_t used = list->size - 12;
  uint8_t *content = static_cast<uint8_t *>(realloc(list->data, used + entry_len));
  // A failed realloc leaves the old block valid and list->data still points to it, so the list
  // keeps its earlier entries. The count, data and size are changed only past this point.
  if (content == nullptr) return -4;
  memcpy(content + used, entry, entry_len);
  mp4_put32(content, mp4_get32(content) + 1);
  list->data = content;
  list->cap = used + entry_len;
  list->size += entry_len;
  return 0;
}

// The complete bytes of a box as written (header, version/flags, content).
uint8_t *serialize(const mp4_box *box, uint64_t *len) {
  // Plain boxes have an 8-byte header, full boxes 12. The same split decides where content starts
  // and whether version_flags is written, so both must use this one test.
  const bool full = mp4_box_type_is_full(box->type);
  const uint64_t head = full ? 12 : 8;
  // A size no larger than the header counts as empty content; without the comparison the unsigned
  // subtraction would wrap. When there is content, data must hold at least size - head bytes,
  // since cap is not consulted here.
  const uint64_t content = box->size > head ? box->size - head : 0;
  uint8_t *bytes = static_cast<uint8_t *>(malloc(head + content));
  if (bytes == nullptr) return nullptr;
  mp4_put32(bytes, static_cast<uint32_t>(head + content));
  memcpy(bytes + 4, box->type, 4);
  if (full) mp4_put32(bytes + 8, box->version_flags);
  if (content != 0) memcpy(bytes + head, box->data, content);
  *len = head + content;
  // The caller owns the returned block and must free it. On failure the result is null and *len is
  // not written.
  return bytes;
}
}  // namespace

int32_t set_ftyp_box(mp4_box *ftyp, const char *major_band, long major_band_len, uint32_t minor_version,
                     const char *compat_band, long compat_band_len) {
  // Brands are four characters each, so the major brand must be exactly 4 bytes long and the
  // compatible list a non-empty multiple of 4.
  if (ftyp == nullptr || major_band == nullptr || compat_band == nullptr || major_band_len != 4 ||
      compat_band_len <= 0 || compat_band_len % 4 != 0) {
    PX_CORE(g_px, PX_ERR, kUnit,
            "err: set_ftyp_box() failed because bad param(s): ftyp[%p], major_band[%s], major_band_len[%ld],                    compat_band[%s], compat_band_len[%ld]. %s:%d.\n",
            static_cast<void *>(ftyp), mp4_text_or_null(major_band), major_band_len, mp4_text_or_null(compat_band),
            compat_band_len);
    return -3;
  }
  // The 8 bytes are the major brand and the minor version. Two compatible brands (8 bytes) make
  // len 16 and a box size of 24.
  const size_t len = 8 + static_cast<size_t>(compat_band_len);
  uint8_t *content = static_cast<uint8_t *>(malloc(len));
  if (content == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_ftyp_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  memcpy(content, major_band, 4);
  mp4_put32(content + 4, minor_version);
  memcpy(content + 8, compat_band, static_cast<size_t>(compat_band_len));
  // The old content is released only once the new one is complete. replace_content does not fit
  // here: ftyp has no version/flags field, so its size is 8 + len rather than 12 + len.
  free(ftyp->data);
  ftyp->data = content;
  ftyp->cap = len;
  ftyp->size = 8 + len;
  return 0;
}

int32_t set_mvhd_box(mp4_box *mvhd, uint8_t version, uint32_t time_scale, uint32_t duration,
                     uint32_t next_track_id, uint32_t creation_time) {
  // A zero time scale would leave durations without a unit, and track numbers start at 1, so zeros
  // are refused before the box is touched.
  if (mvhd == nullptr || time_scale == 0 || duration == 0 || next_track_id == 0) {
    PX_CORE(g_px, PX_ERR, kUnit,
            "err: set_mvhd_box() failed with bad params mvhd[%p], next_track_id[%lu], time_scale[%lu], duration[%lu]. %s:%d.\n",
            static_cast<void *>(mvhd), static_cast<unsigned long>(next_track_id),
            static_cast<unsigned long>(time_scale), static_cast<unsigned long>(duration));
    return -3;
  }
  // Content with 32-bit times, zeroed first so that the reserved and predefined gaps (bytes 22 to
  // 31 and 68 to 91) need no writes of their own.
  uint8_t c[96] = {};
  mp4_put32(c, creation_time);
  // The same value serves as creation and modification time.
  mp4_put32(c + 4, creation_time);
  mp4_put32(c + 8, time_scale);
  mp4_put32(c + 12, duration);
  // Preferred rate 1.0 in 16.16 fixed point, followed by full volume, 1.0 in 8.8.
  mp4_put32(c + 16, 0x00010000);
  mp4_put16(c + 20, 0x0100);
  for (int i = 0; i < 9; ++i) mp4_put32(c + 32 + 4 * i, kMatrix[i]);
  mp4_put32(c + 92, next_track_id);
  if (replace_content(mvhd, c, sizeof c) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_mvhd_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  // The version occupies the top byte of the combined field; the 24 flag bits below it stay 0.
  mvhd->version_flags = uint32_t{version} << 24;
  return 0;
}

int32_t set_tkhd_box(mp4_box *tkhd, uint8_t version, uint32_t track_id, uint32_t duration, int32_t is_audio,
                     uint32_t width, uint32_t height, uint32_t creation_time) {
  if (tkhd == nullptr || track_id == 0 || duration == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_tkhd_box() failed with bad params tkhd[%p], track_id[%lu], duration[%lu]. %s:%d.\n",
            static_cast<void *>(tkhd), static_cast<unsigned long>(track_id), static_cast<unsigned long>(duration));
    return -3;
  }
  // Content with 32-bit times; the bytes not written below are reserved fields, the layer and the
  // alternate group, which stay 0. The finished box has a size of 92.
  uint8_t c[80] = {};
  mp4_put32(c, creation_time);
  mp4_put32(c + 4, creation_time);
  mp4_put32(c + 8, track_id);
  mp4_put32(c + 16, duration);
  // Volume is 8.8 fixed point: 1.0 for an audio track and 0 for others.
  mp4_put16(c + 32, is_audio ? 0x0100 : 0);
  for (int i = 0; i < 9; ++i) mp4_put32(c + 36 + 4 * i, kMatrix[i]);
  // Width and height are 16.16 fixed point, so the pixel count goes into the upper half: 1280 is
  // stored as 0x05000000. The integer part has room for values up to 65535.
  mp4_put32(c + 72, width << 16);
  mp4_put32(c + 76, height << 16);
  if (replace_content(tkhd, c, sizeof c) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_tkhd_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  // Flag bits 1 and 2 mark the track as enabled and as used in the movie; players may ignore a
  // track without them.
  tkhd->version_flags = (uint32_t{version} << 24) | 3;
  return 0;
}

int32_t set_mdhd_box(mp4_box *mdhd, uint8_t version, uint32_t time_scale, uint32_t duration, uint16_t language,
                     uint32_t creation_time) {
  if (mdhd == nullptr || time_scale == 0 || duration == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_mdhd_box() failed with bad params mdhd[%p], time_scale[%lu], duration[%lu]. %s:%d.\n",
            static_cast<void *>(mdhd), static_cast<unsigned long>(time_scale), static_cast<unsigned long>(duration));
    return -3;
  }
  // The last two bytes are a predefined field and remain 0. The time scale here is the track's own
  // and may differ from the one in mvhd.
  uint8_t c[20] = {};
  mp4_put32(c, creation_time);
  mp4_put32(c + 4, creation_time);
  mp4_put32(c + 8, time_scale);
  mp4_put32(c + 12, duration);
  // The language is stored as given, so the caller passes the packed 16-bit code, not text.
  mp4_put16(c + 16, language);
  if (replace_content(mdhd, c, sizeof c) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_mdhd_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  mdhd->version_flags = uint32_t{version} << 24;
  return 0;
}

int32_t set_elst_box(mp4_box *elst, uint32_t empty_duration, uint32_t media_duration, uint32_t media_time) {
  if (elst == nullptr || media_duration == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_elst_box() failed with bad params elst[%p], media_duration[%lu]. %s:%d.\n",
            static_cast<void *>(elst), static_cast<unsigned long>(media_duration));
    return -2;
  }
  // Room for the count and at most two edits of 12 bytes each. The pointer e moves past each edit
  // written, so e - c is the length actually used: 16 bytes for one edit, 28 for two.
  uint8_t c[4 + 2 * 12] = {};
  uint8_t *e = c + 4;
  // An empty edit delays the start of the track, so it has to come before the media edit. With a
  // duration of 0 it is left out altogether.
  if (empty_duration != 0) {
    mp4_put32(e, empty_duration);
    mp4_put32(e + 4, 0xFFFFFFFF);  // media_time -1: nothing is shown
    mp4_put32(e + 8, 0x00010000);
    e += 12;
  }
  mp4_put32(e, media_duration);
  mp4_put32(e + 4, media_time);
  // Media rate 1.0, as a 16-bit integer part and a 16-bit fraction.
  mp4_put32(e + 8, 0x00010000);
  e += 12;
  // The count must agree with the edits written above, so it depends on the same test.
  mp4_put32(c, empty_duration != 0 ? 2 : 1);
  if (replace_content(elst, c, static_cast<size_t>(e - c)) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_elst_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  elst->version_flags = 0;
  return 0;
}

int32_t set_hdlr_box(mp4_box *hdlr, uint32_t version_flags, const char *handler_type, const char *name,
                     uint32_t name_len) {
  if (hdlr == nullptr || handler_type == nullptr || name == nullptr || name_len == 0) {
    PX_CORE(g_px, PX_ERR, kUnit,
            "err: set_hdlr_box() failed with bad params hdlr[%p], handler_type[%s], name[%s], name_len[%lu]. %s:%d.\n",
            static_cast<void *>(hdlr), mp4_text_or_null(handler_type), mp4_text_or_null(name),
            static_cast<unsigned long>(name_len));
    return -2;
  }
  // The 21 extra bytes are 4 predefined, 4 for the handler type, 12 reserved and 1 for the closing
  // zero of the name. A 10-byte name gives len 31 and a box size of 43.
  const size_t len = size_t{name_len} + 21;
  // calloc supplies the zeros for the predefined and reserved fields and the terminator, so the
  // copies below fill in just the type and the name.
  uint8_t *c = static_cast<uint8_t *>(calloc(1, len));
  if (c == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_hdlr_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  // Exactly four characters are read, so handler_type must have at least that many; name_len
  // counts the name without its terminator.
  memcpy(c + 4, handler_type, 4);
  memcpy(c + 20, name, name_len);
  free(hdlr->data);
  hdlr->data = c;
  hdlr->cap = len;
  hdlr->size = 12 + len;
  hdlr->version_flags = version_flags;
  return 0;
}

int32_t set_vmhd_box(mp4_box *vmhd) {
  if (vmhd == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_vmhd_box() failed with bad param vmhd[%p]. %s:%d.\n", static_cast<void *>(vmhd));
    return -2;
  }
  // Graphics mode 0 (plain copy) and a zero operation colour.
  const uint8_t c[8] = {};
  if (replace_content(vmhd, c, sizeof c) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_vmhd_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  // The format requires flags 1 for this box, which is why the caller has no say in it.
  vmhd->version_flags = 1;
  return 0;
}

int32_t set_smhd_box(mp4_box *smhd, uint32_t flags, uint16_t balance) {
  if (smhd == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_smhd_box() failed with bad params smhd[%p]. %s:%d.\n", static_cast<void *>(smhd));
    return -2;
  }
  uint8_t c[4] = {};
  // Balance is 8.8 fixed point with 0 as the centre; the two bytes after it are reserved.
  mp4_put16(c, balance);
  if (replace_content(smhd, c, sizeof c) != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_smhd_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  // The mask keeps caller flags out of the version byte, which stays 0.
  smhd->version_flags = flags & 0xFFFFFF;
  return 0;
}

int32_t set_url_box(mp4_box *url, uint32_t flags, const char *location, uint32_t location_len) {
  if (url == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_url_box() failed with bad params url[%p], location[%s], location_len[%lu]. %s:%d.\n",
            static_cast<void *>(url), mp4_text_or_null(location), static_cast<unsigned long>(location_len));
    return -2;
  }
  // The media data live in this file: the location is not stored.
  replace_content(url, nullptr, 0);
  // Flag bit 1 tells readers that the media is in the same file; the caller has to pass it. The
  // result of the call above needs no check, because replacing with length 0 allocates nothing.
  url->version_flags = flags & 0xFFFFFF;
  return 0;
}

int32_t set_dref_box(mp4_box *dref, const mp4_box *data_entry) {
  if (dref == nullptr || data_entry == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_dref_box() failed with bad params dref[%p], data_entry[%p]. %s:%d.\n",
            static_cast<void *>(dref), static_cast<const void *>(data_entry));
    return -2;
  }
  uint64_t len = 0;
  // The list stores a flat copy of the entry, so data_entry must be complete by now: later changes
  // to it do not reach dref. An empty url box becomes 12 bytes, which takes a fresh dref to a size
  // of 28.
  uint8_t *bytes = serialize(data_entry, &len);
  const int32_t ret = bytes == nullptr ? -1 : append_entry(dref, bytes, len);
  // append_entry has copied the bytes, so the temporary block goes away on success and failure
  // alike; free accepts the null left by a failed serialize.
  free(bytes);
  if (ret != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_dref_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  return 0;
}

int32_t set_stsd_box(mp4_box *stsd, const mp4_box *sample_entry) {
  // Unlike other boxes here, a sample entry carries its complete bytes, header included, in data.
  // All size bytes are copied from there, so cap must cover size.
  if (stsd == nullptr || sample_entry == nullptr || sample_entry->data == nullptr ||
      sample_entry->cap < sample_entry->size) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsd_box() failed with bad params stsd[%p], sample_entry[%p]. %s:%d.\n",
            static_cast<void *>(stsd), static_cast<const void *>(sample_entry));
    return -2;
  }
  const int32_t ret = append_entry(stsd, sample_entry->data, sample_entry->size);
  // The two failure codes of append_entry differ only in the log text; callers see -1 for both.
  if (ret == -1) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsd_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  if (ret != 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsd_box() failed because realloc memory failed. %s:%d.\n");
    return -1;
  }
  return 0;
}

int32_t set_moov_box(mp4_box *moov, uint64_t sub_len) {
  // A sub_len of 0 is accepted here, while the dinf, minf, stbl, trak and mdia setters refuse it.
  if (moov == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_moov_box() failed with bad param moov[%p]. %s:%d.\n", static_cast<void *>(moov));
    return -2;
  }
  // The size accumulates, so each child is to be reported once, with its full size including the
  // header. A second call for the same child would count it twice, and growth after the call is
  // not noticed.
  moov->size += sub_len;
  return 0;
}

int32_t set_dinf_box(mp4_box *dinf, uint64_t sub_len) {
  if (dinf == nullptr || sub_len == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_dinf_box() failed with bad params dinf[%p], sub_len[%lu]. %s:%d.\n",
            static_cast<void *>(dinf), static_cast<unsigned long>(sub_len));
    return -2;
  }
  // Same accumulation as in set_moov_box: sub_len is a snapshot of the child's size, not a link to
  // it.
  dinf->size += sub_len;
  return 0;
}

int32_t set_minf_box(mp4_box *minf, uint64_t sub_len) {
  if (minf == nullptr || sub_len == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_minf_box() failed because bad params minf[%p], sub_len[%lu]. %s:%d.\n",
            static_cast<void *>(minf), static_cast<unsigned long>(sub_len));
    return -2;
  }
  // Called once per child; the sizes of the media header, dinf and stbl add up here.
  minf->size += sub_len;
  return 0;
}

int32_t set_stbl_box(mp4_box *stbl, uint64_t sub_len) {
  if (stbl == nullptr || sub_len == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stbl_box() failed with bad params stbl[%p], sub_len[%lu]. %s:%d.\n",
            static_cast<void *>(stbl), static_cast<unsigned long>(sub_len));
    return -2;
  }
  // The sample tables grow with each appended entry, so their sizes should be added once the last
  // entry is in.
  stbl->size += sub_len;
  return 0;
}

int32_t set_trak_box(mp4_box *trak, uint64_t sub_len) {
  if (trak == nullptr || sub_len == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_trak_box() failed because bad params trak[%p], sub_len[%lu]. %s:%d.\n",
            static_cast<void *>(trak), static_cast<unsigned long>(sub_len));
    // This setter and set_mdia_box report bad parameters as -3, where the other container setters
    // return -2.
    return -3;
  }
  trak->size += sub_len;
  return 0;
}

int32_t set_mdia_box(mp4_box *mdia, uint64_t sub_len) {
  if (mdia == nullptr || sub_len == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_mdia_box() failed with bad params mdia[%p], sub_len[%lu]. %s:%d.\n",
            static_cast<void *>(mdia), static_cast<unsigned long>(sub_len));
    return -3;
  }
  mdia->size += sub_len;
  return 0;
}

int32_t set_skip_box(mp4_box *skip, uint64_t added) {
  if (skip == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_skip_box() failed with bad params skip[%p]. %s:%d.\n", static_cast<void *>(skip));
    return -2;
  }
  // Only the length is tracked; the box's data is left alone. Adding 0 is allowed and changes
  // nothing.
  skip->size += added;
  return 0;
}

int32_t set_wide_box(mp4_box *wide, uint64_t added) {
  if (wide == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_wide_box() failed with bad params wide[%p]. %s:%d.\n", static_cast<void *>(wide));
    return -2;
  }
  wide->size += added;
  return 0;
}

int32_t set_mdat_box(mp4_box *mdat, uint64_t added) {
  if (mdat == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_mdat_box() failed with bad params mdat[%p]. %s:%d.\n", static_cast<void *>(mdat));
    return -2;
  }
  // Grows by the number of media bytes added, so it can be called for each written piece; the
  // bytes themselves do not pass through here. The sum is 64-bit and can exceed 4 GiB.
  mdat->size += added;
  return 0;
}
