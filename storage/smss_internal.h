// Internals of the card store reader, shared by its units and by the
// recorder-side writer and formatter (storage_writer): the on-card records
// with their codecs, the work context of a loaded cluster, the worker
// handles, the window cache and the steps the writer path builds on.
//
// On-card integers are big-endian; every record carries a zlib-compatible
// CRC-32. Not part of the public contract (storage/smss.h).
#ifndef STORAGE_SMSS_INTERNAL_H
#define STORAGE_SMSS_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>

#include "storage/smss.h"

// ---------------------------------------------------------------- records

enum {
  smss__head_len = 12,          // cluster head, and common header of the records
  smss__cluster_meta_len = 28,  // at cluster offset 12
  smss__stor_meta_len = 36,     // boot cluster, at 12 + meta length
  smss__cluster_stat_len = 40,  // at cluster offset sector_size
  smss__cluster_info_len = 56,  // boot cluster, at cid x sector_size
  smss__seg_meta_len = 64,      // first bytes of each segment region
  smss__seg_index_len = 44,     // entry k at cluster end - 44 x (k + 1)
};

enum : uint8_t {
  smss__state_free = 'f',
  smss__state_busy = 'b',
  smss__state_unknown = 'u',
  smss__seg_no_broken = 254,  // cluster meta broken
  smss__seg_no_empty = 255,   // no recordings in the current contents
};

// Common 12-byte header of every record but the index entry.
struct smss__rec_head {
  char tag[4];
  uint32_t length;
  uint32_t crc;  // stored value when parsed; computed when built
};

struct smss__cluster_meta {
  smss__rec_head h;  // "emlc", sector_size - 12
  uint8_t state;
  uint8_t segment_NO;
  smss_owner_info owner_info;
};

struct smss__stor_meta {
  smss__rec_head h;  // "rots"
  uint32_t resv;     // bytes 12..15, never examined
  uint32_t sector_size;
  uint32_t cluster_size;
  uint32_t total_cluster_num;
  uint64_t total_stor_size;
};

struct smss__cluster_stat {
  smss__rec_head h;  // "tats", sector_size
  uint8_t flags;
  uint8_t write_permit;
  uint8_t segment_NO;
  uint32_t free_sz;
  uint64_t first_seg_time;  // 48 bits on the card
  uint64_t last_seg_time;
  uint32_t seg_cnt;
  uint32_t data_size;
};

struct smss__cluster_info {
  smss__rec_head h;  // "fnic", sector_size
  smss_owner_info owner_info;
  uint8_t state;
  uint8_t segment_NO;
  uint8_t flags;
  uint8_t write_permit;
  uint32_t free_sz;
  uint64_t first_seg_time;
  uint64_t last_seg_time;
  uint32_t seg_cnt;
  uint32_t data_size;
};

struct smss__seg_meta {
  smss__rec_head h;  // "mges", sector_size + roundup512(data_len)
  uint8_t flags;
  uint8_t data_type;
  uint8_t trigger;
  uint32_t sector_size;  // not examined
  uint32_t data_len;
  uint8_t segment_NO;
  uint64_t start_time;
  uint32_t duration;
  smss_owner_info owner_info;
  uint8_t refer[16];
};

struct smss__seg_index {
  uint32_t crc;  // over bytes 4..43
  uint32_t pos;
  uint32_t data_len;
  uint8_t flags;
  uint8_t data_type;
  uint8_t trigger;
  uint8_t segment_NO;
  uint32_t duration;
  uint64_t start_time;
  uint8_t refer[16];
};

// zlib crc32: crc is the running value (0 to start).
uint32_t smss__crc32(uint32_t crc, const void *data, uint32_t len);
// Checksum of a record of size bytes with its CRC at bytes 8..11 (index
// entries: smss__seg_index_crc).
uint32_t smss__rec_crc(const uint8_t *rec, uint32_t size);
uint32_t smss__seg_index_crc(const uint8_t rec[smss__seg_index_len]);

// Big-endian field access.
uint32_t smss__get32(const uint8_t *p);
uint64_t smss__get48(const uint8_t *p);
uint64_t smss__get64(const uint8_t *p);
void smss__put32(uint8_t *p, uint32_t v);
void smss__put48(uint8_t *p, uint64_t v);  // keeps the low 48 bits
void smss__put64(uint8_t *p, uint64_t v);

// Parsers fill the record (h.crc is the stored checksum) and return whether
// it is valid by its own rules:
//   head: checksum only (the caller tests the tag "toob");
//   cluster meta, stat, info entry: checksum and length != 0 (tag ignored);
//   store meta: checksum and tag "rots";
//   segment meta: checksum, tag "mges" and length != 0;
//   index entry: checksum and data_len != 0.
bool smss__cluster_head_parse(const uint8_t *buf, smss__rec_head *rec);
bool smss__cluster_meta_parse(const uint8_t *buf, smss__cluster_meta *rec);
bool smss__stor_meta_parse(const uint8_t *buf, smss__stor_meta *rec);
bool smss__cluster_stat_parse(const uint8_t *buf, smss__cluster_stat *rec);
bool smss__cluster_info_parse(const uint8_t *buf, smss__cluster_info *rec);
bool smss__seg_meta_parse(const uint8_t *buf, smss__seg_meta *rec);
bool smss__seg_index_parse(const uint8_t *buf, smss__seg_index *rec);

// Builders write the whole record (constant bytes included) into buf and
// store its checksum; the record's crc field is ignored.
void smss__cluster_head_build(const smss__rec_head *rec, uint8_t *buf);
void smss__cluster_meta_build(const smss__cluster_meta *rec, uint8_t *buf);
void smss__stor_meta_build(const smss__stor_meta *rec, uint8_t *buf);
void smss__cluster_stat_build(const smss__cluster_stat *rec, uint8_t *buf);
void smss__cluster_info_build(const smss__cluster_info *rec, uint8_t *buf);
void smss__seg_meta_build(const smss__seg_meta *rec, uint8_t *buf);
void smss__seg_index_build(const smss__seg_index *rec, uint8_t *buf);

inline uint64_t smss__roundup512(uint32_t len) { return (static_cast<uint64_t>(len) + 511) & ~static_cast<uint64_t>(511); }

// ---------------------------------------------------------------- objects

struct smss_hdl {
  char magic[4];  // "read" or "writ"; cleared when closed
  smss_hdl *prev;
  smss_hdl *next;
};

// A writer's index entries not yet on the card.
struct smss__seg_index_cache_w {
  uint32_t cnt;
  uint32_t start_id;    // segment number of head[0]
  smss_seg_info *head;  // seg_cache_num descriptors, allocated on first use
};

// One loaded cluster ("pwc" in the messages).
struct smss__work_cluster {
  struct {
    smss__work_cluster *prev;
    smss__work_cluster *next;
  } in_dev;
  struct {
    uint32_t counts;
    smss_hdl *list;
    uint32_t writers;
    uint32_t readers;
  } workers;
  uint8_t segment_NO;
  uint8_t waiting_flush;  // stat and info entry must be rewritten
  smss_cluster_desc dsc;
  smss__seg_index_cache_w seg_index_cache_w;
};

struct smss__reader {
  smss_hdl hdl;
  smss__work_cluster *pwc;
  uint32_t remain_data;
  uint32_t curr_offset;  // cluster offset of the next byte to read
  uint32_t seg_id;       // all bits set: no current segment
  smss_seg_info seg_info;
  smss__cache *pcache;   // index window, created at the first index read
};

struct smss__writer {
  smss_hdl hdl;
  smss__work_cluster *pwc;
  smss_seg_info curr_seg_w;  // pos: first free byte of the cluster
};

// Window over the store (kinds: 0 read only, 1 write only, 2 read-write).
struct smss__cache {
  uint32_t cache_type;
  uint32_t cache_len;
  uint8_t *addr;
  uint32_t data_len;
  uint64_t base_pos_in_stor;
  uint32_t cursor;
  uint8_t waiting_flush;
  struct {
    uint32_t head;
    uint32_t tai;
  } dirty_area;
};

enum : uint32_t { smss__no_seg = 0xFFFFFFFFu };

bool smss__magic_is(const char magic[4], const char *want);
uint32_t smss__magic_word(const char magic[4]);  // for "magic[0x%x]"

// ------------------------------------------------ memory and device access

void *smss__malloc(smss_dev *dev, uint32_t size);  // zero-filled
void smss__free(smss_dev *dev, void *mem);
uint32_t smss__dev_read(smss_dev *dev, uint64_t pos, uint64_t count, void *dst);
int32_t smss__dev_write(smss_dev *dev, uint64_t pos, uint64_t count, const void *src);

// Store position of cluster cid's first byte.
inline uint64_t smss__cluster_pos(const smss_dev *dev, uint32_t cid) {
  return static_cast<uint64_t>(cid) * dev->stor_info.cluster_size;
}
// Store position of index entry sid of cluster cid.
inline uint64_t smss__seg_index_pos(const smss_dev *dev, uint32_t cid, uint32_t sid) {
  return smss__cluster_pos(dev, cid) + dev->stor_info.cluster_size -
         static_cast<uint64_t>(smss__seg_index_len) * (static_cast<uint64_t>(sid) + 1);
}
// Most segments a cluster can hold: each takes at least one sector of meta,
// 512 bytes of data and its 44-byte index entry, so no segment number at or
// above this exists whatever count a summary claims.
uint32_t smss__seg_index_capacity(const smss_dev *dev);
// Whether segment k's region, starting at cluster offset pos and holding
// data_len bytes, lies in the data area: at or after the first region and
// ending at or below index slot k, where a recorder puts it.
inline bool smss__seg_region_fits(const smss_dev *dev, uint64_t pos, uint32_t data_len, uint32_t k) {
  const uint64_t ss = dev->stor_info.sector_size;
  const uint64_t slot = smss__seg_index_len * (static_cast<uint64_t>(k) + 1);
  return pos >= 2 * ss && slot <= dev->stor_info.cluster_size &&
         pos + ss + smss__roundup512(data_len) <= dev->stor_info.cluster_size - slot;
}
inline bool smss__seg_index_fits(const smss_dev *dev, const smss__seg_index &e, uint32_t k) {
  return smss__seg_region_fits(dev, e.pos, e.data_len, k);
}

// ----------------------------------------------------------- window cache

smss__cache *smss__cache_create(smss_dev *dev, uint32_t type, uint32_t len, uint64_t pos);
// whence 0: absolute position; 1: offset (two's complement) from the cursor.
int32_t smss__cache_seek(smss_dev *dev, smss__cache *cache, uint64_t offset, int32_t whence);
uint32_t smss__cache_read(smss_dev *dev, smss__cache *cache, uint32_t n, void *dst);
int32_t smss__cache_write(smss_dev *dev, smss__cache *cache, uint32_t n, const void *src);
int32_t smss__cache_flush(smss_dev *dev, smss__cache *cache);
int32_t smss__cache_destroy(smss_dev *dev, smss__cache *cache);

// ------------------------------------------------------------------ rings

void smss__cluster_ring_append(smss_dev *dev, smss__work_cluster *pwc);
void smss__cluster_ring_remove(smss_dev *dev, smss__work_cluster *pwc);
smss__work_cluster *smss__cluster_ring_find(smss_dev *dev, uint32_t cid);
void smss__worker_ring_append(smss__work_cluster *pwc, smss_hdl *hdl);
void smss__worker_ring_remove(smss__work_cluster *pwc, smss_hdl *hdl);

// ------------------------------------------------------- store and workers

int32_t smss__stor_open(smss_dev *dev);
int32_t smss__stor_check(smss_dev *dev);
int32_t smss__boot_cluster_head_read(smss_dev *dev, uint32_t boot_cid, smss__stor_meta *pstor_meta);
// Loaded work context of cid from the ring or the card; null with err_code.
smss__work_cluster *smss__work_cluster_get(smss_dev *dev, uint32_t cid);
// Frees a context that is in no ring (its pending entries too).
void smss__work_cluster_free(smss_dev *dev, smss__work_cluster *pwc);
// Loads cid for a survey or listing, noting in rep a cluster that could not
// be loaded (and why) or whose load wrote repairs. *run counts unloadable
// clusters in a row; a long run sets rep->stopped. Null when not loaded.
smss__work_cluster *smss__cluster_pass_get(smss_dev *dev, uint32_t cid, smss_pass_report *rep, uint32_t *run);
typedef void (*smss__cluster_visitor)(smss_dev *dev, smss_cluster_desc *pdsc);
// Loads cid for the survey (noted in dev->survey), hands its descriptor to
// visitor and unloads it again; returns the load's failure (logged) or 0.
int32_t smss__cluster_visit(smss_dev *dev, uint32_t cid, smss__cluster_visitor visitor, uint32_t *run);
void smss__stor_stat_update(smss_dev *dev, smss_cluster_desc *pdsc);
int32_t smss__cluster_list(smss_dev *dev, smss_cluster_desc *cluster_desc, int32_t start_cluster, int32_t sz,
                           int32_t *pnum);
smss_hdl *smss__stor_cluster_open(smss_dev *dev, uint32_t cid, int32_t opt);
smss_hdl *smss__worker_create(smss_dev *dev, smss__work_cluster *pwc, int32_t opt);
smss_hdl *smss__reader_open(smss_dev *dev, smss__work_cluster *pwc);
smss_hdl *smss__writer_open(smss_dev *dev, smss__work_cluster *pwc);
// Closes one handle (writer: completes its segment); returns that result.
int32_t smss__worker_close(smss_dev *dev, smss_hdl *hdl);
int32_t smss__cluster_try_close(smss_dev *dev, smss__work_cluster *pwc);

// ---------------------------------------------------------- cluster layer

int32_t smss__cluster_info_index(smss_dev *dev, smss__work_cluster *pwc);
int32_t smss__cluster_index_read(smss_dev *dev, uint32_t boot_cid, uint32_t cid, uint8_t *pinfo);
int32_t smss__cluster_index_write(smss_dev *dev, uint32_t boot_cid, uint32_t cid, const uint8_t *pinfo);
int32_t smss__cluster_index_save(smss_dev *dev, smss__work_cluster *pwc);
int32_t smss__cluster_meta_get(smss_dev *dev, smss__work_cluster *pwc);
int32_t smss__cluster_meta_write(const smss_owner_info *owner, smss_dev *dev, uint32_t cid, uint8_t segment_NO,
                                 uint8_t state);
int32_t smss__cluster_head_write(smss_dev *dev, uint32_t cid);
int32_t smss__cluster_stat_get(smss_dev *dev, smss__work_cluster *pwc);
int32_t smss__cluster_stat_save(smss_dev *dev, smss__work_cluster *pwc);
// Loads a cluster whose meta is broken from what remains: stat, first
// segment meta, info entry (info, null when it does not parse), index
// entries and segment metas. State 'u' when none of them parses.
int32_t smss__cluster_recover_under_broken_meta(smss_dev *dev, smss__work_cluster *pwc, const smss__cluster_info *info);
int32_t smss__cluster_recover_meta_HW_exception(smss_dev *dev, smss__work_cluster *pwc, const smss__cluster_info *info);
int32_t smss__first_valid_seg_meta_get(smss_dev *dev, smss__work_cluster *pwc, uint8_t *pseg_meta);
int32_t smss__cluster_flush(smss_dev *dev, smss__work_cluster *pwc);
// Load defaults of the statistics (also the rebuild's reset).
void smss__cluster_stat_defaults(smss_dev *dev, smss__work_cluster *pwc);

// The statistics a stat and an info entry both carry, from such a record
// into the descriptor and back.
template <class Rec>
void smss__summary_take(smss_cluster_desc *d, const Rec &r) {
  d->flags = r.flags;
  d->write_permit = r.write_permit;
  d->free_sz = r.free_sz;
  d->first_seg_time = r.first_seg_time;
  d->last_seg_time = r.last_seg_time;
  d->seg_cnt = r.seg_cnt;
  d->data_size = r.data_size;
}
template <class Rec>
void smss__summary_give(const smss__work_cluster *pwc, Rec *r) {
  r->flags = pwc->dsc.flags;
  r->write_permit = pwc->dsc.write_permit;
  r->segment_NO = pwc->segment_NO;
  r->free_sz = pwc->dsc.free_sz;
  r->first_seg_time = pwc->dsc.first_seg_time;
  r->last_seg_time = pwc->dsc.last_seg_time;
  r->seg_cnt = pwc->dsc.seg_cnt;
  r->data_size = pwc->dsc.data_size;
}

// Writer path. The first free byte of the cluster (where the next segment
// region begins): cluster_size - seg_cnt x 44 - free_sz.
uint32_t smss__cluster_free_pos(const smss_dev *dev, const smss__work_cluster *pwc);
// Writes the index entry of segment sid (seg's fields, the cluster's
// segment_NO) with one device write.
int32_t smss__seg_index_write(smss_dev *dev, smss__work_cluster *pwc, const smss_seg_info *seg, uint32_t sid);
// Writes the meta of the writer's current segment, queues or writes its
// index entry, updates the statistics and resets the current segment.
// A current segment with data_len 0 is left alone.
int32_t smss__seg_write_complete(smss_dev *dev, smss__writer *pwriter);
// Writes the pending index entries (last first); smss_err_write_fail keeps them.
int32_t smss__cluster_seg_index_flush(smss_dev *dev, smss__work_cluster *pwc);

// ------------------------------------------------------ statistics rebuild

int32_t smss__cluster_stat_check(smss_dev *dev, smss__work_cluster *pwc);
int32_t smss__cluster_seg_index_recover(smss_dev *dev, smss__work_cluster *pwc, uint32_t *start);
int32_t smss__cluster_seg_meta_check(smss_dev *dev, smss__work_cluster *pwc, uint32_t offset);

// ---------------------------------------------------------------- segments

// Counters of failed lookups and failed meta walks; they only limit logging.
// Shared by all devices, which may live on different threads.
extern std::atomic<int32_t> smss__seg_list_err_count;
extern std::atomic<int32_t> smss__seg_walk_err_count;

int32_t smss__seg_list(smss_dev *dev, smss__reader *reader, uint32_t start_id, smss_seg_merge_fn merge, int32_t sz,
                       smss_seg_info *adesc, int32_t *pnum);
int32_t smss__seg_get(uint32_t sid, smss__reader *reader, smss_seg_info *out, smss_dev *dev,
                      const smss_seg_info *prev);
int32_t smss__seg_in_stor_get(smss_dev *dev, smss__reader *reader, uint32_t sid,
                              const smss_seg_info *pseg_info_prev, smss_seg_info *pseg_info);
int32_t smss__seg_index_cache_read(smss__reader *reader, smss_dev *dev, uint32_t sid, uint8_t *pidx);
int32_t smss__seg_seek(uint32_t sid, smss_dev *dev, smss__reader *reader, uint32_t count, smss_seg_info *out);
// Makes desc the reader's current segment, rewound to its first data byte.
void smss__reader_set(const smss_dev *dev, smss__reader *reader, const smss_seg_info *desc, uint32_t sid);
int32_t smss__seg_data_get(smss_dev *dev, smss__reader *reader, uint32_t buf_sz, void *pdata_buf,
                           uint32_t *pdata_len);

// ------------------------------------------------------- message dumps
// Formats and arguments of the object dumps that begin the messages. The
// *_view functions stand in a zeroed object for a null pointer, so a dump
// of a missing argument prints zeros instead of faulting.

const smss_dev *smss__dev_view(const smss_dev *dev);
const smss__work_cluster *smss__pwc_view(const smss__work_cluster *pwc);
const smss__cache *smss__cache_view(const smss__cache *cache);
const smss__reader *smss__reader_view(const smss__reader *reader);

#define SMSS__DEV_FMT(NAME)                                                                                  \
  NAME "[%p{dev_hdl[%p{magic[%4.4s]}], ctrl[%p{seg_cache_num[%lu], dev_write[%p], dev_read[%p],dev_malloc[%p]," \
       "dev_free[%p]}], err_code[%ld],stor_info[%p{state[%ld], sector_size[%lu], cluster_size[%lu], "          \
       "total_cluster_num[%lu],free_cluster_num[%lu], exception_cluster_num[%lu],total_stor_size[%I64u], "      \
       "total_data_size[%I64u],last_update_time[%I64u]}], clusters{counts[%lu], list[%p]}}]"
#define SMSS__DEV_ARGS(DEV)                                                                                    \
  static_cast<const void *>(DEV), static_cast<const void *>(DEV), smss__dev_view(DEV)->magic,                  \
      static_cast<const void *>(&smss__dev_view(DEV)->ctrl),                                                   \
      static_cast<unsigned long>(smss__dev_view(DEV)->ctrl.seg_cache_num), smss__dev_view(DEV)->ctrl.dev_write, \
      smss__dev_view(DEV)->ctrl.dev_read, smss__dev_view(DEV)->ctrl.dev_malloc, smss__dev_view(DEV)->ctrl.dev_free, \
      static_cast<long>(smss__dev_view(DEV)->err_code), static_cast<const void *>(&smss__dev_view(DEV)->stor_info), \
      static_cast<long>(smss__dev_view(DEV)->stor_info.state),                                                 \
      static_cast<unsigned long>(smss__dev_view(DEV)->stor_info.sector_size),                                  \
      static_cast<unsigned long>(smss__dev_view(DEV)->stor_info.cluster_size),                                 \
      static_cast<unsigned long>(smss__dev_view(DEV)->stor_info.total_cluster_num),                            \
      static_cast<unsigned long>(smss__dev_view(DEV)->stor_info.free_cluster_num),                             \
      static_cast<unsigned long>(smss__dev_view(DEV)->stor_info.exception_cluster_num),                        \
      static_cast<uint64_t>(smss__dev_view(DEV)->stor_info.total_stor_size),                                   \
      static_cast<uint64_t>(smss__dev_view(DEV)->stor_info.total_data_size),                                   \
      static_cast<uint64_t>(smss__dev_view(DEV)->stor_info.last_update_time),                                  \
      static_cast<unsigned long>(smss__dev_view(DEV)->clusters.counts),                                        \
      static_cast<const void *>(smss__dev_view(DEV)->clusters.list)

#define SMSS__DSC_FMT                                                                                  \
  "owner_info[%p{id[%p]}], state[%d], flags[0x%x], write_permit[%d], resv[%d], phy_id[%lu], free_sz[%lu]," \
  "first_seg_time[%I64u], last_seg_time[%I64u], seg_cnt[%lu], data_size[%lu]"
#define SMSS__DSC_ARGS(D)                                                                                       \
  static_cast<const void *>(&(D)->owner_info), static_cast<const void *>((D)->owner_info.id),                   \
      static_cast<int>((D)->state), static_cast<unsigned>((D)->flags), static_cast<int>((D)->write_permit),    \
      static_cast<int>((D)->resv), static_cast<unsigned long>((D)->phy_id), static_cast<unsigned long>((D)->free_sz), \
      static_cast<uint64_t>((D)->first_seg_time), static_cast<uint64_t>((D)->last_seg_time),                   \
      static_cast<unsigned long>((D)->seg_cnt), static_cast<unsigned long>((D)->data_size)

#define SMSS__PWC_BODY_FMT                                                                                   \
  "{in_dev{prev[%p], next[%p]},workers{counts[%lu], list[%p], writers[%lu], readers[%lu]}, segment_NO[%lu]," \
  "waiting_flush[%lu],dsc{%p{" SMSS__DSC_FMT "}}, seg_index_cache_w{cnt[%lu], start_id[%lu],head[%p]}}"
#define SMSS__PWC_BODY_ARGS(W)                                                                              \
  static_cast<const void *>((W)->in_dev.prev), static_cast<const void *>((W)->in_dev.next),                 \
      static_cast<unsigned long>((W)->workers.counts), static_cast<const void *>((W)->workers.list),        \
      static_cast<unsigned long>((W)->workers.writers), static_cast<unsigned long>((W)->workers.readers),   \
      static_cast<unsigned long>((W)->segment_NO), static_cast<unsigned long>((W)->waiting_flush),          \
      static_cast<const void *>(&(W)->dsc), SMSS__DSC_ARGS(&(W)->dsc),                                      \
      static_cast<unsigned long>((W)->seg_index_cache_w.cnt),                                               \
      static_cast<unsigned long>((W)->seg_index_cache_w.start_id),                                          \
      static_cast<const void *>((W)->seg_index_cache_w.head)

#define SMSS__PWC_FMT "pwc[%p" SMSS__PWC_BODY_FMT "]"
#define SMSS__PWC_ARGS(PWC) static_cast<const void *>(PWC), SMSS__PWC_BODY_ARGS(smss__pwc_view(PWC))

#define SMSS__SEG_FMT                                                                                   \
  "{flags[0x%x], data_type[0x%x], trigger[0x%x], resv[%d], data_len[%lu], pos[%lu], start_time[%I64u], " \
  "end_time[%I64u], refer[%p{pdata[%p]}]}"
#define SMSS__SEG_ARGS(S)                                                                                       \
  static_cast<unsigned>((S)->flags), static_cast<unsigned>((S)->data_type), static_cast<unsigned>((S)->trigger), \
      static_cast<int>((S)->resv), static_cast<unsigned long>((S)->data_len), static_cast<unsigned long>((S)->pos), \
      static_cast<uint64_t>((S)->start_time), static_cast<uint64_t>((S)->end_time),                            \
      static_cast<const void *>((S)->refer), smss__refer_pdata(S)

// The first four refer bytes, printed as a pointer value.
const void *smss__refer_pdata(const smss_seg_info *seg);

#define SMSS__CACHE_FMT                                                                                    \
  "pcache[%p{cache_type[%lu], cache_len[%lu], addr[%p], data_len[%lu], base_pos_in_stor[%I64u],cursor[%lu], " \
  "waiting_flush[%lu], dirty_area[{head[%lu], tai[%lu]}]}]"
#define SMSS__CACHE_ARGS(C)                                                                                \
  static_cast<const void *>(C), static_cast<unsigned long>(smss__cache_view(C)->cache_type),               \
      static_cast<unsigned long>(smss__cache_view(C)->cache_len),                                          \
      static_cast<const void *>(smss__cache_view(C)->addr),                                                \
      static_cast<unsigned long>(smss__cache_view(C)->data_len),                                           \
      static_cast<uint64_t>(smss__cache_view(C)->base_pos_in_stor),                                        \
      static_cast<unsigned long>(smss__cache_view(C)->cursor),                                             \
      static_cast<unsigned long>(smss__cache_view(C)->waiting_flush),                                      \
      static_cast<unsigned long>(smss__cache_view(C)->dirty_area.head),                                    \
      static_cast<unsigned long>(smss__cache_view(C)->dirty_area.tai)

#define SMSS__READER_FMT(NAME)                                                                               \
  NAME "[%p{hdl[%p{magic:%4.4s, prev[%p], next[%p]}], " SMSS__PWC_FMT ", remain_data[%lu],curr_offset[%lu], " \
       "seg_id[%lu], seg_info[%p" SMSS__SEG_FMT "], " SMSS__CACHE_FMT "}]"
#define SMSS__READER_ARGS(R)                                                                                  \
  static_cast<const void *>(R), static_cast<const void *>(&smss__reader_view(R)->hdl),                        \
      smss__reader_view(R)->hdl.magic, static_cast<const void *>(smss__reader_view(R)->hdl.prev),             \
      static_cast<const void *>(smss__reader_view(R)->hdl.next), SMSS__PWC_ARGS(smss__reader_view(R)->pwc),   \
      static_cast<unsigned long>(smss__reader_view(R)->remain_data),                                          \
      static_cast<unsigned long>(smss__reader_view(R)->curr_offset),                                          \
      static_cast<unsigned long>(smss__reader_view(R)->seg_id),                                               \
      static_cast<const void *>(&smss__reader_view(R)->seg_info), SMSS__SEG_ARGS(&smss__reader_view(R)->seg_info), \
      SMSS__CACHE_ARGS(smss__reader_view(R)->pcache)

#endif  // STORAGE_SMSS_INTERNAL_H
