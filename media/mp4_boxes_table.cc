// Sample-table setters: one entry appended per call.
#include "core/printf_ex.h"
#include "media/mp4_bytes.h"
#include "media/mp4_table.h"
#include "media/mp4_tree.h"

// Appends entries to the tables that map samples to times, sizes and chunks. The setters follow
// one sequence: build an mp4_table_append over the box, prepare it, check it, encode the entry
// big-endian into a small stack buffer, append it and check again. A failed consistency check is
// only logged and the work goes on, whereas a failed prepare or append ends the call with -1. The
// entry buffer must be as long as the entry size in the table's layout. Values are stored in call
// order, without sorting or merging.
PRINTF_EX_MODULE(g_px, "lib.mlib.mmp4.mp4_tree");

namespace {
const char kUnit[] = "mp4_tree";
// The numbers are the content bytes before the first entry, the offset of the entry count within
// them, and the bytes per entry. An stts table thus has its count at 0 and 8-byte entries from 4
// on.
const mp4_table_layout kStts{4, 0, 8};
// stsz has a common sample size in front of the count, so the count sits at 4 and the entries
// start at 8.
const mp4_table_layout kStsz{8, 4, 4};
const mp4_table_layout kStco{4, 0, 4};
const mp4_table_layout kCo64{4, 0, 8};
const mp4_table_layout kStsc{4, 0, 12};
const mp4_table_layout kStss{4, 0, 4};
}  // namespace

int32_t set_stts_box(mp4_box *stts, uint32_t sample_count, uint32_t sample_delta) {
  // A run of zero samples would describe nothing and is refused; a sample_delta of 0 is accepted.
  if (stts == nullptr || sample_count == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stts_box() failed with params stts[%p], sample_count[%lu], sample_delta[%lu]. %s:%d.\n",
            static_cast<void *>(stts), static_cast<unsigned long>(sample_count), static_cast<unsigned long>(sample_delta));
    return -2;
  }
  mp4_table_append t(stts, kStts);
  if (t.prepare() != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stts_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  // The check before the append shows whether the table was already out of step on entry; the one
  // after it shows whether this call caused it.
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stts_box() enter inner error, stts.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  // One run: sample_count samples in a row, each lasting sample_delta ticks. Values 3 and 1024
  // become 00 00 00 03 00 00 04 00. Equal neighbouring runs are not joined, so a caller that wants
  // a compact table must count the run itself.
  uint8_t e[8];
  mp4_put32(e, sample_count);
  mp4_put32(e + 4, sample_delta);
  if (t.append(e) != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stts_box() failed because realloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stts_box() leave inner error, stts.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  return 0;
}

int32_t set_stsz_box(mp4_box *stsz, uint32_t sample_size) {
  // A size of 0 is treated as a bad parameter, so empty samples cannot be recorded.
  if (stsz == nullptr || sample_size == 0) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsz_box() failed with param stsz[%p], sample_size[%lu]. %s:%d.\n",
            static_cast<void *>(stsz), static_cast<unsigned long>(sample_size));
    return -2;
  }
  mp4_table_append t(stsz, kStsz);
  if (t.prepare() != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsz_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stsz_box() enter inner error, stsz.size[%ld] samples[%ld]. %s:%d.\n", t.size(), t.count());
  // One entry per sample, so this is called once for each sample, in decoding order; the position
  // in the table is the sample's number.
  uint8_t e[4];
  mp4_put32(e, sample_size);
  if (t.append(e) != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsz_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stsz_box() leave inner error, stsz.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  return 0;
}

int32_t set_stco_box(mp4_box *stco, uint32_t chunk_offset) {
  // Only the pointer is checked; an offset of 0 is stored like any other.
  if (stco == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stco_box() failed with param stco[%p]. %s:%d.\n", static_cast<void *>(stco));
    return -2;
  }
  mp4_table_append t(stco, kStco);
  if (t.prepare() != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stco_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stco_box() enter inner error, stco.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  // The offset counts from the start of the file and has 32 bits. Chunks at or beyond 4 GiB need
  // set_co64_box, and the choice between the two is the caller's.
  uint8_t e[4];
  mp4_put32(e, chunk_offset);
  if (t.append(e) != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stco_box() failed because realloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stco_box() leave inner error, stco.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  return 0;
}

int32_t set_co64_box(mp4_box *co64, uint64_t chunk_offset) {
  if (co64 == nullptr) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_co64_box() failed with param co64[%p]. %s:%d.\n", static_cast<void *>(co64));
    return -2;
  }
  mp4_table_append t(co64, kCo64);
  if (t.prepare() != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_co64_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_co64_box() enter inner error, co64.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  // Same table as stco with entries twice as wide: an offset of 0x100000010 is stored as 00 00 00
  // 01 00 00 00 10.
  uint8_t e[8];
  mp4_put64(e, chunk_offset);
  if (t.append(e) != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_co64_box() failed because realloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_co64_box() leave inner error, co64.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  return 0;
}

int32_t set_stsc_box(mp4_box *stsc, uint32_t first_chunk, uint32_t samples_per_chunk,
                     uint32_t sample_description_index) {
  // A null box returns without a log line, unlike in the setters above; the three values are not
  // checked.
  if (stsc == nullptr) return -2;
  mp4_table_append t(stsc, kStsc);
  if (t.prepare() != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsc_box() failed because memory alloc failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stsc_box() enter inner error, stsc.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  // An entry holds from first_chunk until the next entry's first_chunk. With (1, 10, 1) followed
  // by (5, 4, 1), chunks 1 to 4 have 10 samples and those from 5 on have 4. A new entry is needed
  // only when the values change, and chunk numbers start at 1 and must rise.
  uint8_t e[12];
  mp4_put32(e, first_chunk);
  mp4_put32(e + 4, samples_per_chunk);
  mp4_put32(e + 8, sample_description_index);
  if (t.append(e) != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stsc_box() failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stsc_box() leave inner error, stsc.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  return 0;
}

int32_t set_stss_box(mp4_box *stss, uint32_t sample_number) {
  if (stss == nullptr) return -2;
  mp4_table_append t(stss, kStss);
  if (t.prepare() != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stss_box() failed because alloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stss_box() enter inner error, stss.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  // Holds the number of a sync sample, counted from 1. The format wants the numbers in increasing
  // order, which is not checked here, so callers must add them in that order.
  uint8_t e[4];
  mp4_put32(e, sample_number);
  if (t.append(e) != MP4_TABLE_OK) {
    PX_CORE(g_px, PX_ERR, kUnit, "err: set_stss_box() failed because realloc memory failed. %s:%d.\n");
    return -1;
  }
  if (!t.consistent())
    PX_CORE(g_px, PX_WARN, kUnit, "warn: set_stss_box() leave inner error, stss.size[%ld] entrys[%ld]. %s:%d.\n", t.size(), t.count());
  return 0;
}
