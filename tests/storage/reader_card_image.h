// An in-memory card for the reader's tests: a byte image behind the device
// callbacks, counting reads, writes and live allocations, and builders that
// lay out a store with the reader's own record encoders.
#ifndef TESTS_STORAGE_READER_CARD_IMAGE_H
#define TESTS_STORAGE_READER_CARD_IMAGE_H

#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/smss.h"
#include "storage/smss_internal.h"

namespace reader_test {

// Stands in for a memory card: the read and write callbacks copy to and from a byte vector, so a
// test can lay out a store, run the reader on it, and then inspect or damage the same bytes. The
// callbacks ignore their smss_ctrl argument and find the card through one static pointer. The
// card_image constructor sets that pointer, so the card built last is the one in use, and it must
// outlive every device that works on it. Counters and failure switches live in the card and can be
// changed between calls.
struct fake_device {
  std::vector<uint8_t> bytes;
  int reads = 0;
  int writes = 0;
  int live_allocs = 0;
  bool fail_reads = false;
  bool fail_writes = false;
};

// The device every callback works on (the tests run one card at a time).
inline fake_device *&current() {
  static fake_device *dev = nullptr;
  return dev;
}

inline uint32_t dev_read(smss_ctrl *, uint64_t pos, uint64_t count, void *dst) {
  fake_device *d = current();
  ++d->reads;
  // Zero bytes is how a read reports failure, whether forced or starting at or past the end.
  if (d->fail_reads || pos >= d->bytes.size()) return 0;
  // A read that runs over the end is cut short: on a 1024-byte image, pos 1000 and count 100 give
  // 24. The subtraction cannot wrap because pos is below the size here.
  uint64_t n = d->bytes.size() - pos < count ? d->bytes.size() - pos : count;
  memcpy(dst, d->bytes.data() + pos, n);
  return static_cast<uint32_t>(n);
}

inline int32_t dev_write(smss_ctrl *, uint64_t pos, uint64_t count, const void *src) {
  fake_device *d = current();
  ++d->writes;
  // A write is refused whole, never cut short. Comparing count with the room left avoids the
  // overflow that pos + count could have.
  if (d->fail_writes || pos > d->bytes.size() || count > d->bytes.size() - pos) return -1;
  memcpy(d->bytes.data() + pos, src, count);
  return 0;
}

inline void *dev_malloc(smss_ctrl *, uint32_t size) {
  ++current()->live_allocs;
  return malloc(size);
}

inline void dev_free(smss_ctrl *, void *mem) {
  --current()->live_allocs;
  free(mem);
}

inline smss_ctrl make_ctrl(uint32_t seg_index_cache_num = 2048, uint32_t cluster_cache_num = 0,
                           uint32_t seg_cache_num = 0) {
  // The initializer is positional, and seg_cache_num comes second in it although it is the last
  // parameter.
  return smss_ctrl{0, seg_cache_num, seg_index_cache_num, cluster_cache_num, dev_write, dev_read, dev_malloc, dev_free, nullptr};
}

inline smss_owner_info owner(uint8_t b) {
  smss_owner_info o;
  memset(o.id, b, sizeof(o.id));
  return o;
}

// A store of `total` clusters laid out as a camera writes it.
class card_image {
 public:
  card_image(uint32_t ss, uint32_t cs, uint32_t total) : ss_(ss), cs_(cs), total_(total), next_(total) {
    dev_.bytes.assign(static_cast<size_t>(cs) * total, 0);
    current() = &dev_;
    smss__rec_head head{{'t', 'o', 'o', 'b'}, cs, 0};
    smss__cluster_head_build(&head, at(0));
    smss__cluster_meta meta{};
    memcpy(meta.h.tag, "emlc", 4);
    // The meta shares its sector with the 12-byte head, so its length is what remains: 500 for a
    // 512-byte sector.
    meta.h.length = ss - 12;
    meta.state = 'b';
    smss__cluster_meta_build(&meta, at(12));
    smss__stor_meta sm{};
    memcpy(sm.h.tag, "rots", 4);
    sm.h.length = ss;
    sm.sector_size = ss;
    sm.cluster_size = cs;
    sm.total_cluster_num = total;
    sm.total_stor_size = static_cast<uint64_t>(cs) * total;
    smss__stor_meta_build(&sm, at(ss));
  }

  fake_device &dev() { return dev_; }
  uint8_t *at(uint64_t pos) { return dev_.bytes.data() + pos; }
  uint64_t cluster(uint32_t cid) const { return static_cast<uint64_t>(cid) * cs_; }
  // Index entries are 44 bytes each and grow down from the cluster's end. With 65536-byte
  // clusters, entry 1 of cluster 2 is at 196608 - 88 = 196520.
  uint64_t index_pos(uint32_t cid, uint32_t k) const { return cluster(cid + 1) - 44ull * (k + 1); }
  uint32_t ss() const { return ss_; }
  uint32_t cs() const { return cs_; }

  void meta(uint32_t cid, uint8_t state, uint8_t seg_no, smss_owner_info who) {
    smss__cluster_meta m{};
    memcpy(m.h.tag, "emlc", 4);
    m.h.length = ss_ - 12;
    m.state = state;
    m.segment_NO = seg_no;
    m.owner_info = who;
    smss__cluster_meta_build(&m, at(cluster(cid) + 12));
    // Rewinds the layout too: a segment() call after this starts over at region 0 and overwrites
    // what was there.
    next_[cid] = {2 * ss_, 0};
  }

  smss__cluster_stat stat_of(uint8_t seg_no, uint8_t write_permit) const {
    smss__cluster_stat st{};
    memcpy(st.h.tag, "tats", 4);
    st.h.length = ss_;
    st.write_permit = write_permit;
    st.segment_NO = seg_no;
    st.free_sz = cs_ - 2 * ss_;
    return st;
  }
  void stat(uint32_t cid, const smss__cluster_stat &st) { smss__cluster_stat_build(&st, at(cluster(cid) + ss_)); }

  // Info entries sit in cluster 0, one sector per cluster. Sectors 0 and 1 hold the head and the
  // store meta, so cid must be at least 2.
  void info(uint32_t cid, const smss__cluster_info &in) { smss__cluster_info_build(&in, at(static_cast<uint64_t>(cid) * ss_)); }

  // Appends a segment region (meta, data pattern) and, when asked, its
  // index entry; returns its descriptor.
  smss_seg_info segment(uint32_t cid, uint8_t seg_no, uint32_t data_len, uint64_t start, uint32_t dur,
                        bool with_index = true, uint8_t flags = 0) {
    next_seg &n = next_[cid];
    // Zero means no segment yet; the first two sectors belong to the meta and the stat.
    if (n.pos == 0) n.pos = 2 * ss_;
    smss__seg_meta m{};
    memcpy(m.h.tag, "mges", 4);
    // Covers the meta sector and the padded data: 700 bytes with 512-byte sectors give 512 + 1024
    // = 1536.
    m.h.length = ss_ + static_cast<uint32_t>(smss__roundup512(data_len));
    m.flags = flags;
    m.trigger = 8;
    m.sector_size = ss_;
    m.data_len = data_len;
    m.segment_NO = seg_no;
    m.start_time = start;
    m.duration = dur;
    memset(m.refer, n.k + 1, sizeof(m.refer));
    m.owner_info = owner(0x42);
    smss__seg_meta_build(&m, at(cluster(cid) + n.pos));
    // The pattern depends on the segment's number, so data from a neighbouring segment shows up:
    // byte 0 of segment 1 is 1.
    for (uint32_t i = 0; i < data_len; ++i) *at(cluster(cid) + n.pos + ss_ + i) = static_cast<uint8_t>(i * 7 + n.k);
    smss_seg_info s{};
    s.flags = flags;
    s.trigger = 8;
    s.data_len = data_len;
    s.pos = n.pos;
    s.start_time = start;
    s.end_time = start + dur;
    memcpy(s.refer, m.refer, sizeof(s.refer));
    s.sid = n.k;
    if (with_index) index(cid, n.k, seg_no, s);
    n.pos += m.h.length;
    // Advances even without an index entry, leaving that slot empty and keeping later entries in
    // step with their regions.
    ++n.k;
    return s;
  }

  void index(uint32_t cid, uint32_t k, uint8_t seg_no, const smss_seg_info &s) {
    smss__seg_index e{};
    e.pos = s.pos;
    e.data_len = s.data_len;
    e.flags = s.flags;
    e.trigger = s.trigger;
    e.segment_NO = seg_no;
    e.duration = static_cast<uint32_t>(s.end_time - s.start_time);
    e.start_time = s.start_time;
    memcpy(e.refer, s.refer, sizeof(e.refer));
    smss__seg_index_build(&e, at(index_pos(cid, k)));
  }

  // The XOR always changes the byte, and a second call on the same position restores it.
  void corrupt(uint64_t pos) { *at(pos) ^= 0x5A; }

 private:
  struct next_seg {
    uint32_t pos = 0;
    uint32_t k = 0;
  };
  uint32_t ss_, cs_, total_;
  fake_device dev_;
  std::vector<next_seg> next_;
};

}  // namespace reader_test

#endif  // TESTS_STORAGE_READER_CARD_IMAGE_H
