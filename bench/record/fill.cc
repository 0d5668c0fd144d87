// bench_record_fill DIR COUNT CARD SERIAL SOURCE.mp4...: records COUNT
// videos of the card's camera in DIR's record, as a year of short motion
// clips would leave it: one a few minutes apart, in day folders, each on
// segments of its own (none the card holds now). Each file is a hard link
// to one of the sources (at most 60000 links each), recorded with its
// source's size and SHA-256, so that verify has real files to read.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "export/record/mcard_hash.h"
#include "export/record/mcard_record.h"
#include "platform/fs.h"

namespace {

constexpr uint64_t kLinksPerSource = 60000;
constexpr size_t kBatch = 5000;

struct source {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: bench_record_fill DIR COUNT CARD SERIAL SOURCE.mp4...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint64_t count = strtoull(argv[2], nullptr, 10);
  const std::string card = argv[3];
  const std::string serial = argv[4];
  std::vector<source> sources;
  for (int i = 5; i < argc; ++i) {
    source s;
    s.path = argv[i];
    const int fd = os_fs_open_read(OS_FS_CWD, argv[i]);
    if (fd < 0 || mcard_hash_fd(fd, MCARD_DIGEST_SHA256, &s.size, &s.sha256) != 0) {
      fprintf(stderr, "bench_record_fill: %s cannot be read\n", argv[i]);
      return 1;
    }
    os_fs_close(fd);
    sources.push_back(s);
  }
  if (count > kLinksPerSource * sources.size()) {
    fprintf(stderr, "bench_record_fill: give one source per %" PRIu64 " files\n", kLinksPerSource);
    return 2;
  }
  const int root = os_fs_open_dir_path(dir.c_str());
  mcard_record *record = nullptr;
  std::string why;
  if (root < 0 || mcard_record_open(root, true, &record, &why) != 0) {
    fprintf(stderr, "bench_record_fill: %s: %s\n", dir.c_str(), why.c_str());
    return 1;
  }
  // 2023-01-01 00:00 UTC on, one clip every 150 seconds: 576 a day.
  const uint64_t first_ms = 1672531200000ull;
  std::vector<mcard_record_file> batch;
  int rc = 0;
  for (uint64_t i = 0; i < count && rc == 0; ++i) {
    const uint64_t start = first_ms + i * 150000;
    const source &src = sources[i / kLinksPerSource];
    mcard_record_file f;
    f.card = card;
    f.serial = serial;
    f.name = serial + "/video/" + mcard_day_name(start) + "/" + mcard_video_name(start, 30000, 0);
    f.size = src.size;
    f.duration_ms = 30000;
    f.digest = src.sha256;
    f.digest_algorithm = MCARD_DIGEST_SHA256;
    f.written_ms = static_cast<int64_t>(start);
    for (uint32_t s = 0; s < 3; ++s) {
      f.segments.push_back({static_cast<uint32_t>(i / 500), static_cast<uint32_t>(i % 500 * 3 + s), start + s * 10000});
    }
    const std::filesystem::path at = std::filesystem::path(dir) / f.name;
    std::error_code ec;
    std::filesystem::create_directories(at.parent_path(), ec);
    std::filesystem::create_hard_link(src.path, at, ec);
    if (ec) {
      fprintf(stderr, "bench_record_fill: %s: %s\n", at.c_str(), ec.message().c_str());
      rc = 1;
    }
    batch.push_back(std::move(f));
    if (batch.size() == kBatch || i + 1 == count) {
      if (mcard_record_add(record, batch, &why) != 0) {
        fprintf(stderr, "bench_record_fill: %s\n", why.c_str());
        rc = 1;
      }
      batch.clear();
    }
  }
  mcard_record_close(record);
  os_fs_close(root);
  return rc;
}
