// Codecs of the on-card records: big-endian fields, zlib CRC-32.
#include <cstring>

#include "storage/smss_internal.h"

namespace {

// Converts on-card records between raw bytes and structs and protects each with a CRC-32. Records
// with a head carry a tag, a length and the CRC in their first 12 bytes; a segment index entry has
// no head and starts with its CRC. The build functions zero the buffer, write the fields and add
// the CRC last, because it covers the bytes written before it. The parse functions fill the struct
// first and only then return the verdict, so after false the fields hold unverified data.
struct crc_table {
  uint32_t v[256];
  constexpr crc_table() : v() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // 0xEDB88320 is the bit-reversed CRC-32 polynomial, hence the shifts to the right. For i =
      // 128, seven shifts bring the set bit down to 1 and the eighth step yields v[128] =
      // 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      v[i] = c;
    }
  }
};
constexpr crc_table g_crc;

// Leaves bytes 8 to 11 alone and ignores h->crc; seal() fills them once the record is complete.
void head_put(const smss__rec_head *h, uint8_t *buf) {
  memcpy(buf, h->tag, 4);
  smss__put32(buf + 4, h->length);
}

void head_get(const uint8_t *buf, smss__rec_head *h) {
  memcpy(h->tag, buf, 4);
  h->length = smss__get32(buf + 4);
  h->crc = smss__get32(buf + 8);
}

// Compares with the CRC in the buffer, not with a parsed struct; size must be the full length the
// record was sealed with.
bool crc_ok(const uint8_t *buf, uint32_t size) { return smss__rec_crc(buf, size) == smss__get32(buf + 8); }

// Has to be the last write to a record: a covered byte changed afterwards makes crc_ok() fail.
void seal(uint8_t *buf, uint32_t size) { smss__put32(buf + 8, smss__rec_crc(buf, size)); }

}  // namespace

// Pass 0 to start, or an earlier result to continue: the inversions at the end of one call and the
// start of the next cancel out, so chained calls equal one run over the joined bytes. With len 0
// the crc comes back unchanged.
uint32_t smss__crc32(uint32_t crc, const void *data, uint32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  for (uint32_t i = 0; i < len; ++i) crc = g_crc.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Chains two runs to leave out bytes 8 to 11, where the CRC itself is stored. Size must be at
// least 12, since size - 12 is unsigned and would wrap.
uint32_t smss__rec_crc(const uint8_t *rec, uint32_t size) {
  return smss__crc32(smss__crc32(0, rec, 8), rec + 12, size - 12);
}

uint32_t smss__seg_index_crc(const uint8_t rec[smss__seg_index_len]) {
  return smss__crc32(0, rec + 4, smss__seg_index_len - 4);
}

uint32_t smss__get32(const uint8_t *p) {
  // The casts come before the shifts because a byte promoted to int would overflow at << 24 from
  // 0x80 up. Bytes 00 01 02 03 give 0x00010203.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t smss__get48(const uint8_t *p) {
  // The first four bytes are the upper 32 of the 48 bits: 00 00 00 01 00 02 gives 65536 + 2 =
  // 65538.
  return static_cast<uint64_t>(smss__get32(p)) << 16 | static_cast<uint64_t>(p[4]) << 8 | p[5];
}

uint64_t smss__get64(const uint8_t *p) { return static_cast<uint64_t>(smss__get32(p)) << 32 | smss__get32(p + 4); }

void smss__put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Bits 48 and up are dropped without notice, so 2^48 would be stored as 0.
void smss__put48(uint8_t *p, uint64_t v) {
  smss__put32(p, static_cast<uint32_t>(v >> 16));
  p[4] = static_cast<uint8_t>(v >> 8);
  p[5] = static_cast<uint8_t>(v);
}

void smss__put64(uint8_t *p, uint64_t v) {
  smss__put32(p, static_cast<uint32_t>(v >> 32));
  smss__put32(p + 4, static_cast<uint32_t>(v));
}

// Checks the CRC alone: the tag and a zero length are left to the caller.
bool smss__cluster_head_parse(const uint8_t *buf, smss__rec_head *rec) {
  head_get(buf, rec);
  return crc_ok(buf, smss__head_len);
}

bool smss__cluster_meta_parse(const uint8_t *buf, smss__cluster_meta *rec) {
  head_get(buf, &rec->h);
  rec->state = buf[13];
  rec->segment_NO = buf[14];
  memcpy(rec->owner_info.id, buf + 16, 12);
  return crc_ok(buf, smss__cluster_meta_len) && rec->h.length != 0;
}

bool smss__stor_meta_parse(const uint8_t *buf, smss__stor_meta *rec) {
  head_get(buf, &rec->h);
  rec->resv = smss__get32(buf + 12);
  rec->sector_size = smss__get32(buf + 16);
  rec->cluster_size = smss__get32(buf + 20);
  rec->total_cluster_num = smss__get32(buf + 24);
  rec->total_stor_size = smss__get64(buf + 28);
  // The tag is compared as four raw bytes. Unlike the cluster records, a zero length is not
  // refused here.
  return crc_ok(buf, smss__stor_meta_len) && memcmp(rec->h.tag, "rots", 4) == 0;
}

bool smss__cluster_stat_parse(const uint8_t *buf, smss__cluster_stat *rec) {
  head_get(buf, &rec->h);
  rec->flags = buf[12];
  rec->write_permit = buf[13];
  rec->segment_NO = buf[14];
  rec->free_sz = smss__get32(buf + 16);
  rec->first_seg_time = smss__get48(buf + 20);
  rec->last_seg_time = smss__get48(buf + 26);
  rec->seg_cnt = smss__get32(buf + 32);
  rec->data_size = smss__get32(buf + 36);
  return crc_ok(buf, smss__cluster_stat_len) && rec->h.length != 0;
}

// Holds the owner and state of the cluster meta together with the counters of the cluster stat;
// from free_sz on, the offsets are those of the stat record plus 16.
bool smss__cluster_info_parse(const uint8_t *buf, smss__cluster_info *rec) {
  head_get(buf, &rec->h);
  memcpy(rec->owner_info.id, buf + 12, 12);
  rec->state = buf[24];
  rec->segment_NO = buf[26];
  rec->flags = buf[27];
  rec->write_permit = buf[28];
  rec->free_sz = smss__get32(buf + 32);
  rec->first_seg_time = smss__get48(buf + 36);
  rec->last_seg_time = smss__get48(buf + 42);
  rec->seg_cnt = smss__get32(buf + 48);
  rec->data_size = smss__get32(buf + 52);
  return crc_ok(buf, smss__cluster_info_len) && rec->h.length != 0;
}

bool smss__seg_meta_parse(const uint8_t *buf, smss__seg_meta *rec) {
  head_get(buf, &rec->h);
  rec->flags = buf[13];
  rec->data_type = buf[14];
  rec->trigger = buf[15];
  rec->sector_size = smss__get32(buf + 16);
  rec->data_len = smss__get32(buf + 20);
  rec->segment_NO = buf[24];
  rec->start_time = smss__get48(buf + 26);
  rec->duration = smss__get32(buf + 32);
  memcpy(rec->owner_info.id, buf + 36, 12);
  memcpy(rec->refer, buf + 48, 16);
  // The length must not be 0 because smss__seg_in_stor_get() adds it to a segment's position to
  // reach the next one.
  return crc_ok(buf, smss__seg_meta_len) && memcmp(rec->h.tag, "mges", 4) == 0 && rec->h.length != 0;
}

bool smss__seg_index_parse(const uint8_t *buf, smss__seg_index *rec) {
  rec->crc = smss__get32(buf);
  rec->pos = smss__get32(buf + 4);
  rec->data_len = smss__get32(buf + 8);
  rec->flags = buf[12];
  rec->data_type = buf[13];
  rec->trigger = buf[14];
  rec->segment_NO = buf[15];
  rec->duration = smss__get32(buf + 16);
  rec->start_time = smss__get48(buf + 20);
  memcpy(rec->refer, buf + 28, 16);
  // An entry with a matching CRC but no data counts as broken too, which sends the reader to the
  // segment metas.
  return smss__seg_index_crc(buf) == rec->crc && rec->data_len != 0;
}

void smss__cluster_head_build(const smss__rec_head *rec, uint8_t *buf) {
  memset(buf, 0, smss__head_len);
  head_put(rec, buf);
  seal(buf, smss__head_len);
}

void smss__cluster_meta_build(const smss__cluster_meta *rec, uint8_t *buf) {
  memset(buf, 0, smss__cluster_meta_len);
  head_put(&rec->h, buf);
  // A fixed 1 that does not come from rec; the parser skips this byte, though the CRC covers it.
  buf[12] = 1;
  buf[13] = rec->state;
  buf[14] = rec->segment_NO;
  memcpy(buf + 16, rec->owner_info.id, 12);
  seal(buf, smss__cluster_meta_len);
}

// The tag is taken from rec->h as it is, so the caller must have set "rots" or the parser refuses
// the record.
void smss__stor_meta_build(const smss__stor_meta *rec, uint8_t *buf) {
  memset(buf, 0, smss__stor_meta_len);
  head_put(&rec->h, buf);
  smss__put32(buf + 12, rec->resv);
  smss__put32(buf + 16, rec->sector_size);
  smss__put32(buf + 20, rec->cluster_size);
  smss__put32(buf + 24, rec->total_cluster_num);
  smss__put64(buf + 28, rec->total_stor_size);
  seal(buf, smss__stor_meta_len);
}

void smss__cluster_stat_build(const smss__cluster_stat *rec, uint8_t *buf) {
  memset(buf, 0, smss__cluster_stat_len);
  head_put(&rec->h, buf);
  buf[12] = rec->flags;
  buf[13] = rec->write_permit;
  buf[14] = rec->segment_NO;
  smss__put32(buf + 16, rec->free_sz);
  smss__put48(buf + 20, rec->first_seg_time);
  smss__put48(buf + 26, rec->last_seg_time);
  smss__put32(buf + 32, rec->seg_cnt);
  smss__put32(buf + 36, rec->data_size);
  seal(buf, smss__cluster_stat_len);
}

void smss__cluster_info_build(const smss__cluster_info *rec, uint8_t *buf) {
  memset(buf, 0, smss__cluster_info_len);
  head_put(&rec->h, buf);
  memcpy(buf + 12, rec->owner_info.id, 12);
  buf[24] = rec->state;
  buf[25] = 1;
  buf[26] = rec->segment_NO;
  buf[27] = rec->flags;
  buf[28] = rec->write_permit;
  smss__put32(buf + 32, rec->free_sz);
  smss__put48(buf + 36, rec->first_seg_time);
  smss__put48(buf + 42, rec->last_seg_time);
  smss__put32(buf + 48, rec->seg_cnt);
  smss__put32(buf + 52, rec->data_size);
  seal(buf, smss__cluster_info_len);
}

// The caller supplies the tag "mges" and a length other than 0; nothing is checked here, but the
// parser refuses a record without them.
void smss__seg_meta_build(const smss__seg_meta *rec, uint8_t *buf) {
  memset(buf, 0, smss__seg_meta_len);
  head_put(&rec->h, buf);
  buf[12] = 1;
  buf[13] = rec->flags;
  buf[14] = rec->data_type;
  buf[15] = rec->trigger;
  smss__put32(buf + 16, rec->sector_size);
  smss__put32(buf + 20, rec->data_len);
  buf[24] = rec->segment_NO;
  smss__put48(buf + 26, rec->start_time);
  smss__put32(buf + 32, rec->duration);
  memcpy(buf + 36, rec->owner_info.id, 12);
  memcpy(buf + 48, rec->refer, 16);
  seal(buf, smss__seg_meta_len);
}

void smss__seg_index_build(const smss__seg_index *rec, uint8_t *buf) {
  memset(buf, 0, smss__seg_index_len);
  smss__put32(buf + 4, rec->pos);
  smss__put32(buf + 8, rec->data_len);
  buf[12] = rec->flags;
  buf[13] = rec->data_type;
  buf[14] = rec->trigger;
  buf[15] = rec->segment_NO;
  smss__put32(buf + 16, rec->duration);
  smss__put48(buf + 20, rec->start_time);
  memcpy(buf + 28, rec->refer, 16);
  // rec->crc is ignored and the CRC computed from the finished entry, including bytes 26 and 27,
  // which stay zero.
  smss__put32(buf, smss__seg_index_crc(buf));
}
