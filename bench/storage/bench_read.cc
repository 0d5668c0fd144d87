/*
 * Times a full read of a storage image through the storage library. It opens the device, lists the
 * clusters, then for each one lists its segments, seeks to every segment and reads it to the end.
 * Opening, segment listing and the whole run are timed separately, and the first failing call ends
 * the run with 1.
 */
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "bench/storage/bench.h"
#include "storage/smss.h"
#include "tools/smss_inspect/image_device.h"

int bench_read(const std::string &path) {
  image_device image;
  if (image.open(path, false) != 0) {
    perror(path.c_str());
    return 1;
  }
  // The export engine's set-up: 2048 index entries per window, a 3 MiB
  // segment buffer.
  smss_ctrl ctrl = image.ctrl(16, 2048, static_cast<uint32_t>(image.size() / 134217728) + 3);
  // Allocated before the clock starts, so its cost stays out of the figures.
  std::vector<uint8_t> buf(3u << 20);
  const double t0 = bench_now();
  smss_dev *dev = smss_create(&ctrl);
  if (dev == nullptr || dev->stor_info.state != 0) return 1;
  // Room for every cluster the device has, so one call can list them all; num tells how many
  // entries were filled.
  std::vector<smss_cluster_desc> clusters(dev->stor_info.total_cluster_num);
  int32_t num = 0;
  if (smss_cluster_list(dev, 0, static_cast<int32_t>(clusters.size()), clusters.data(), &num) != 0) return 1;
  const double t_list = bench_now();
  uint64_t segments = 0, bytes = 0;
  double t_seg_list = 0;
  for (int32_t i = 0; i < num; ++i) {
    smss_hdl *r = smss_cluster_open(dev, clusters[i].phy_id, 'r');
    if (r == nullptr) return 1;
    // Sized by the count in the cluster's description, so one listing call is enough.
    std::vector<smss_seg_info> segs(clusters[i].seg_cnt);
    int32_t n = 0;
    const double ts = bench_now();
    if (smss_segment_list(dev, r, 0, nullptr, static_cast<int32_t>(segs.size()), segs.data(), &n) != 0) return 1;
    t_seg_list += bench_now() - ts;
    for (int32_t k = 0; k < n; ++k) {
      smss_seg_info got{};
      if (smss_segment_direct_seek(dev, r, segs[k].sid, &got) != 0) return 1;
      uint32_t len = 0;
      // A segment may take several reads; a read of length 0 marks its end, so even the shortest
      // segment costs two calls.
      do {
        if (smss_segment_read(dev, r, static_cast<uint32_t>(buf.size()), buf.data(), &len) != 0) return 1;
        bytes += len;
      } while (len != 0);
      ++segments;
    }
    smss_cluster_close(dev, r);
  }
  smss_destroy(dev);
  // Includes the opening and smss_destroy, and both rates below are taken over this whole time.
  const double secs = bench_now() - t0;
  printf("read %s: %d clusters, %" PRIu64 " segments, %.1f MB of data, %" PRIu64 " device reads\n", path.c_str(),
         static_cast<int>(num), segments, static_cast<double>(bytes) / 1e6, image.reads());
  printf("  open and survey %.3f s, segment listing %.3f s, total %.3f s\n", t_list - t0, t_seg_list, secs);
  printf("segments_per_s %.0f\n", static_cast<double>(segments) / secs);
  printf("data_mb_per_s %.1f\n", static_cast<double>(bytes) / 1e6 / secs);
  return 0;
}
