/*
 * Builds a storage image filled with made-up recordings for the read half of the benchmark.
 * bench_make sizes and formats the file, opens a device on it, and lets fill_cluster claim, fill,
 * seal and close one data cluster after another. Lengths, times and contents follow from the
 * cluster number and the segment's place in it, so equal sizes get equal segments.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "bench/storage/bench.h"
#include "storage/smss_writer.h"
#include "tools/smss_inspect/image_device.h"

namespace {

const uint32_t k_sector = 512;
const uint32_t k_cluster = 64u << 20;

// Fills cluster cid until it is full; returns the segments written, or -1.
int64_t fill_cluster(smss_dev *dev, uint32_t cid, const std::vector<uint8_t> &data, uint64_t *bytes) {
  smss_owner_info owner{};
  // The id differs from cluster to cluster: cluster 2 gets the bytes 2 to 13, wrapping at 256.
  for (int i = 0; i < 12; ++i) owner.id[i] = static_cast<uint8_t>(cid + i);
  if (smss_cluster_claim(dev, cid, &owner) != 0) return -1;
  smss_hdl *w = smss_cluster_open(dev, cid, 'w');
  if (w == nullptr) return -1;
  int64_t n = 0;
  uint32_t x = cid;
  for (;;) {
    // A linear congruential step modulo 2^32, seeded with the cluster number, so the lengths
    // repeat from run to run.
    x = x * 1103515245u + 12345u;
    // 128 KiB plus 0 to 262143 bytes, so the longest segment is one byte short of 384 KiB.
    const uint32_t len = (128u << 10) + (x >> 8) % (256u << 10);
    smss_seg_info s{};
    s.trigger = n % 10 == 0 ? 0x08 : 0;
    // Each cluster starts a day after the one before, and its segments follow one another every 10
    // seconds without a gap.
    s.start_time = 1700000000000ull + static_cast<uint64_t>(cid) * 86400000ull + static_cast<uint64_t>(n) * 10000;
    s.end_time = s.start_time + 10000;
    int32_t ret = smss_segment_append(dev, w, &s, data.data() + (x & 0xFFFF), len);
    // A full cluster is the normal way out; the refused segment is counted in neither n nor bytes.
    if (ret == smss_err_cluster_full) break;
    if (ret != 0) return -1;
    *bytes += len;
    ++n;
  }
  if (smss_cluster_seal(dev, w) != 0 || smss_cluster_close(dev, w) != 0) return -1;
  return n;
}

}  // namespace

int bench_make(const std::string &path, uint64_t size_mib) {
  const double t0 = bench_now();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size_mib << 20)) != 0) {
    perror(path.c_str());
    return 1;
  }
  close(fd);
  image_device image;
  if (image.open(path, true) != 0) {
    perror(path.c_str());
    return 1;
  }
  // The last argument grows with the image, by one for each 128 MiB: 1024 MiB gives 8 + 3 = 11.
  smss_ctrl ctrl = image.ctrl(16, 2048, static_cast<uint32_t>(image.size() / 134217728) + 3);
  if (smss_format(&ctrl, image.size(), k_sector, k_cluster) != 0) return 1;
  smss_dev *dev = smss_create(&ctrl);
  if (dev == nullptr || dev->stor_info.state != 0) return 1;
  // The 64 KiB beyond the longest segment leave room for the shifting start: at most 65535 +
  // 393215 = 458750 of 458752 bytes are reached.
  std::vector<uint8_t> data((384u << 10) + 0x10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  uint64_t segments = 0, bytes = 0;
  for (uint32_t cid = 2; cid < dev->stor_info.total_cluster_num; ++cid) {
    const int64_t n = fill_cluster(dev, cid, data, &bytes);
    if (n < 0) {
      fprintf(stderr, "storage_bench: recording into cluster %" PRIu32 " failed\n", cid);
      return 1;
    }
    segments += static_cast<uint64_t>(n);
  }
  const uint32_t clusters = dev->stor_info.total_cluster_num - 2;
  smss_destroy(dev);
  printf("made %s: %" PRIu64 " MiB, %" PRIu32 " clusters of 64 MiB, %" PRIu64 " segments, %.1f MB of data in %.1f s\n",
         path.c_str(), size_mib, clusters, segments, static_cast<double>(bytes) / 1e6, bench_now() - t0);
  return 0;
}
