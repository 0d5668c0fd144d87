/*
 * Makes test cards through the writer and turns what the reader finds on them into text. A card is
 * formatted first; then a cluster is claimed, filled with generated segments, sealed if asked and
 * closed. The view goes the other way: it lists clusters, opens each for reading, seeks and reads
 * each listed segment, and prints return codes beside a hash of the data. Segment data depend only
 * on cluster id, segment id and length, so cards recorded alike give comparable views.
 */
#include "tests/storage/support/card_builder.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "storage/smss_writer.h"

namespace test_support {

void format_card(mem_card &card, const card_geometry &g) {
  card.image().assign(g.bytes(), 0);
  smss_ctrl c = card.ctrl();
  if (smss_format(&c, g.bytes(), g.sector_size, g.cluster_size) != 0) abort();
}

std::vector<uint8_t> seg_data(uint32_t cid, uint32_t sid, uint32_t len) {
  std::vector<uint8_t> d(len);
  // The length is not part of the seed, so the data of a short segment are the beginning of a
  // longer one's with the same cid and sid.
  uint32_t x = cid * 2654435761u ^ (sid + 1) * 40503u;
  for (uint32_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    d[i] = static_cast<uint8_t>(x >> 16);
  }
  return d;
}

smss_seg_info seg_desc(uint32_t sid, uint64_t start_ms, uint32_t dur_ms) {
  smss_seg_info s{};
  // Segment 5, for example, gets flags 2, type 2, trigger 0x01 and refer[0] 80. refer repeats
  // after 16 segments, because sid * 16 is cut to a byte.
  s.flags = static_cast<uint8_t>(1u << (sid % 4));
  s.data_type = static_cast<uint8_t>(sid % 3);
  s.trigger = (sid % 2 == 0) ? 0x08 : 0x01;
  s.start_time = start_ms;
  s.end_time = start_ms + dur_ms;
  for (int i = 0; i < 16; ++i) s.refer[i] = static_cast<uint8_t>(sid * 16 + i);
  return s;
}

smss_owner_info owner_of(uint8_t n) {
  smss_owner_info o;
  for (int i = 0; i < 12; ++i) o.id[i] = static_cast<uint8_t>(n + i);
  return o;
}

// The writer is not told sid or cid; they only shape the data and the descriptor. The caller must
// pass the cluster w is open on and count sid up from 0.
int32_t append(smss_dev *dev, smss_hdl *w, uint32_t cid, uint32_t sid, uint32_t len) {
  std::vector<uint8_t> d = seg_data(cid, sid, len);
  smss_seg_info s = seg_desc(sid, 1000000 + 10000ull * sid, 5000);
  return smss_segment_append(dev, w, &s, d.data(), len);
}

int32_t record(smss_dev *dev, uint32_t cid, uint8_t owner, const std::vector<uint32_t> &lens, bool seal) {
  smss_owner_info o = owner_of(owner);
  int32_t ret = smss_cluster_claim(dev, cid, &o);
  if (ret != 0) return ret;
  smss_hdl *w = smss_cluster_open(dev, cid, 'w');
  // An open can give null with err_code 0, as it does for a free cluster; smss_err_fail keeps that
  // from passing as success.
  if (w == nullptr) return dev->err_code != 0 ? dev->err_code : smss_err_fail;
  for (uint32_t k = 0; k < lens.size() && ret == 0; ++k) ret = append(dev, w, cid, k, lens[k]);
  if (ret == 0 && seal) ret = smss_cluster_seal(dev, w);
  // The handle is closed even after a failed append or seal, but the close code counts only when
  // nothing failed before it.
  int32_t cret = smss_cluster_close(dev, w);
  return ret != 0 ? ret : cret;
}

int32_t record_card(const smss_ctrl &ctrl, uint32_t cid, const std::vector<uint32_t> &lens,
                    bool seal) {
  smss_ctrl c = ctrl;
  smss_dev *dev = smss_create(&c);
  if (dev == nullptr) return smss_err_malloc_fail;
  int32_t ret = dev->err_code != 0 ? dev->err_code : record(dev, cid, static_cast<uint8_t>(cid), lens, seal);
  int32_t dret = smss_destroy(dev);
  return ret != 0 ? ret : dret;
}

std::vector<uint8_t> read_segment(smss_dev *dev, smss_hdl *r, uint32_t sid, int32_t *ret, uint32_t *seek_sid) {
  smss_seg_info got{};
  *ret = smss_segment_direct_seek(dev, r, sid, &got);
  if (seek_sid != nullptr) *seek_sid = got.sid;
  std::vector<uint8_t> data, buf(100000);
  uint32_t n = 0;
  // A failed seek skips the reads, since *ret is tested first. After that each read stores its
  // code in *ret, and the loop ends on a failure or on 0 bytes; data gathered before a failure are
  // still returned.
  while (*ret == 0 && (*ret = smss_segment_read(dev, r, static_cast<uint32_t>(buf.size()), buf.data(), &n)) == 0 &&
         n != 0) {
    data.insert(data.end(), buf.begin(), buf.begin() + n);
  }
  return data;
}

namespace {

// The 64-bit FNV-1a step: xor the byte, then multiply modulo 2^64. With n 0 it gives h back, so a
// segment without data shows the start value as its hash.
uint64_t fnv(uint64_t h, const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

int32_t note(std::vector<int32_t> *codes, int32_t code) {
  if (codes != nullptr) codes->push_back(code);
  return code;
}

void line(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 511 characters is cut off, but the newline is still added, so a record stays on one
// line.
void line(std::string *out, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *out += buf;
  *out += '\n';
}

void segments_view(smss_dev *dev, const smss_cluster_desc &c, std::string *out, std::vector<int32_t> *codes) {
  smss_hdl *r = smss_cluster_open(dev, c.phy_id, 'r');
  if (r == nullptr) {
    line(out, "  open %d", note(codes, dev->err_code));
    return;
  }
  // One slot more than the descriptor counts, so that a list longer than seg_cnt by one shows up
  // in num.
  std::vector<smss_seg_info> segs(c.seg_cnt + 1);
  int32_t num = 0;
  int32_t ret = smss_segment_list(dev, r, 0, nullptr, static_cast<int32_t>(segs.size()), segs.data(), &num);
  line(out, "  list %d num %d", note(codes, ret), num);
  for (int32_t i = 0; i < num; ++i) {
    const smss_seg_info &s = segs[i];
    uint32_t seek_sid = 0;
    const std::vector<uint8_t> data = read_segment(dev, r, s.sid, &ret, &seek_sid);
    const uint64_t h = fnv(14695981039346656037ull, data.data(), static_cast<uint32_t>(data.size()));
    const uint64_t total = data.size();
    line(out,
         "  seg sid %u seek-sid %u pos %u len %u flags %u type %u trig %u start %" PRIu64 " end %" PRIu64
         " refer0 %u read %d bytes %" PRIu64 " hash %016" PRIx64,
         s.sid, seek_sid, s.pos, s.data_len, s.flags, s.data_type, s.trigger, s.start_time, s.end_time, s.refer[0],
         note(codes, ret),
         total, h);
  }
  line(out, "  close %d", note(codes, smss_cluster_close(dev, r)));
}

}  // namespace

std::string card_view(const smss_ctrl &ctrl, std::vector<int32_t> *codes) {
  std::string out;
  smss_ctrl c = ctrl;
  smss_dev *dev = smss_create(&c);
  if (dev == nullptr) return "create failed";
  smss_stor_info si{};
  smss_info_get(dev, &si);
  line(&out, "err %d state %d sector %u cluster %u total %u free %u exc %u size %" PRIu64 " data %" PRIu64
       " last %" PRIu64,
       note(codes, dev->err_code), si.state, si.sector_size, si.cluster_size, si.total_cluster_num, si.free_cluster_num,
       si.exception_cluster_num, si.total_stor_size, si.total_data_size, si.last_update_time);
  // At most 64 clusters get into a view; a larger card would be shown in part.
  std::vector<smss_cluster_desc> cl(64);
  int32_t num = 0;
  int32_t ret = smss_cluster_list(dev, 0, static_cast<int32_t>(cl.size()), cl.data(), &num);
  line(&out, "clusters %d num %d", note(codes, ret), num);
  for (int32_t i = 0; i < num; ++i) {
    const smss_cluster_desc &d = cl[i];
    line(&out, "cluster %u state %c owner0 %u wp %u flags %u free %u first %" PRIu64 " last %" PRIu64
         " segs %u data %u",
         d.phy_id, d.state, d.owner_info.id[0], d.write_permit, d.flags, d.free_sz, d.first_seg_time, d.last_seg_time,
         d.seg_cnt, d.data_size);
    segments_view(dev, d, &out, codes);
  }
  line(&out, "destroy %d", note(codes, smss_destroy(dev)));
  return out;
}

std::set<std::string> view_segments(const std::string &view) {
  std::set<std::string> out;
  std::string cluster;
  size_t at = 0;
  while (at < view.size()) {
    size_t end = view.find('\n', at);
    if (end == std::string::npos) end = view.size();
    const std::string line = view.substr(at, end - at);
    // Cut before " wp ", the name keeps id, state and owner, as in "cluster 2 state b owner0 2",
    // and drops sizes and times. A segment line therefore still differs between views when its
    // cluster's state differs.
    if (line.rfind("cluster ", 0) == 0) cluster = line.substr(0, line.find(" wp "));
    if (line.rfind("  seg ", 0) == 0) out.insert(cluster + line);
    at = end + 1;
  }
  return out;
}

}  // namespace test_support
