// Arbitrary bytes as a camera card: the input's first byte picks the
// reader's cache set-up, whether a recorder appends too and whether the
// records' checksums are mended; the rest is laid over a small card made
// with the writer (so that most inputs still hold a store), and the card
// goes through everything a reader and a recorder do with it. Nothing may crash, hang or
// leak, whatever the card holds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/smss.h"
#include "storage/smss_internal.h"
#include "storage/smss_writer.h"
#include "tests/storage/support/card_builder.h"
#include "tests/storage/support/mem_card.h"

namespace {

using test_support::mem_card;

// 8 clusters of 4 KiB: the smallest geometry the writer lays down.
const test_support::card_geometry k_geo{512, 4096, 8};

std::vector<uint8_t> base_card() {
  mem_card card(0);
  test_support::format_card(card, k_geo);
  const smss_ctrl c = card.ctrl();
  if (test_support::record_card(c, 2, {300, 1000}, true) != 0 ||
      test_support::record_card(c, 3, {100, 700}, false) != 0)
    abort();
  return card.image();
}

void seal(std::vector<uint8_t> &img, uint64_t pos, uint32_t len) {
  if (pos + len <= img.size()) smss__put32(&img[pos + 8], smss__rec_crc(&img[pos], len));
}

// Mended checksums let the mutations reach past the record checks: every
// record where the base card's geometry puts one, every segment meta on a
// 512-byte boundary and the first index entries of each cluster.
void reseal(std::vector<uint8_t> &img) {
  const uint32_t s = k_geo.sector_size, cl = k_geo.cluster_size;
  seal(img, 0, smss__head_len);
  seal(img, smss__head_len, smss__cluster_meta_len);
  seal(img, s, smss__stor_meta_len);
  for (uint32_t cid = 2; cid < k_geo.clusters; ++cid) {
    const uint64_t base = static_cast<uint64_t>(cid) * cl;
    seal(img, static_cast<uint64_t>(cid) * s, smss__cluster_info_len);
    seal(img, base, smss__head_len);
    seal(img, base + smss__head_len, smss__cluster_meta_len);
    seal(img, base + s, smss__cluster_stat_len);
    for (uint64_t p = base + 2 * s; p + smss__seg_meta_len <= base + cl; p += 512) {
      if (memcmp(&img[p], "mges", 4) == 0) seal(img, p, smss__seg_meta_len);
    }
    for (uint32_t k = 0; k < 8; ++k) {
      uint8_t *e = &img[base + cl - smss__seg_index_len * (k + 1)];
      smss__put32(e, smss__seg_index_crc(e));
    }
  }
}

void read_segments(smss_dev *dev, smss_hdl *r, uint32_t seg_cnt) {
  const uint32_t cap = seg_cnt < 64 ? seg_cnt + 1 : 64;
  std::vector<smss_seg_info> segs(cap);
  int32_t num = 0;
  smss_segment_list(dev, r, 0, nullptr, static_cast<int32_t>(cap), segs.data(), &num);
  std::vector<uint8_t> buf(1024);
  uint32_t n = 0;
  smss_segment_read(dev, r, static_cast<uint32_t>(buf.size()), buf.data(), &n);
  for (int32_t i = 0; i < num; ++i) {
    smss_seg_info got{};
    if (smss_segment_direct_seek(dev, r, segs[i].sid, &got) != 0) continue;
    for (int k = 0; k < 8; ++k) {
      if (smss_segment_read(dev, r, static_cast<uint32_t>(buf.size()), buf.data(), &n) != 0 || n == 0) break;
    }
  }
  smss_seg_info got{};
  smss_segment_direct_seek(dev, r, seg_cnt, &got);
  smss_segment_list(dev, r, seg_cnt / 2, nullptr, 1, segs.data(), &num);
}

void record_one(smss_dev *dev) {
  smss_owner_info o = test_support::owner_of(7);
  uint32_t cid = 0;
  if (smss_cluster_alloc(dev, &o, &cid) != 0) return;
  smss_hdl *w = smss_cluster_open(dev, cid, 'w');
  if (w == nullptr) return;
  test_support::append(dev, w, cid, 0, 600);
  smss_cluster_sync(dev, w);
  test_support::append(dev, w, cid, 1, 20);
  smss_cluster_close(dev, w);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The reader logs every fault it meets to standard output: keep the
  // logging paths running, out of the way.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> base = base_card();
  if (size == 0) return 0;
  const uint8_t setup = data[0];
  std::vector<uint8_t> image = base;
  memcpy(image.data(), data + 1, std::min(size - 1, image.size()));
  if (setup & 0x80) reseal(image);
  mem_card card(std::move(image));
  card.alloc_limit(1 << 20);
  static const uint32_t index_windows[] = {0, 1, 3, 2048};
  smss_ctrl ctrl = card.ctrl(setup & 3, index_windows[(setup >> 2) & 3], (setup >> 4) & 3);

  smss_dev *dev = smss_create(&ctrl);
  if (dev == nullptr) return 0;
  smss_stor_info info{};
  smss_info_get(dev, &info);
  smss_cluster_desc descs[8];
  int32_t num = 0;
  smss_cluster_list(dev, 0, 8, descs, &num);
  for (int32_t i = 0; i < num; ++i) {
    smss_hdl *r = smss_cluster_open(dev, descs[i].phy_id, 'r');
    if (r == nullptr) continue;
    smss_hdl *r2 = smss_cluster_open(dev, descs[i].phy_id, 'r');
    read_segments(dev, r, descs[i].seg_cnt);
    smss_cluster_close(dev, r);
    if (r2 != nullptr) read_segments(dev, r2, descs[i].seg_cnt);
    // r2 is left for smss_destroy to close.
  }
  if (setup & 0x40) record_one(dev);
  smss_destroy(dev);
  if (card.live_allocs() != 0) {
    fprintf(stderr, "smss_card: %lld allocations not released\n", static_cast<long long>(card.live_allocs()));
    abort();
  }
  return 0;
}
