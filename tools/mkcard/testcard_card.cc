// Card images written through the store writer, cluster by cluster.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "storage/smss.h"
#include "storage/smss_owner.h"
#include "storage/smss_writer.h"
#include "tools/mkcard/testcard.h"

namespace testcard {

namespace {

// The image being written, found again by the callbacks through the owner
// registry.
struct image {
  // Borrowed from write_card or append_card, which close it once write_store has returned.
  int fd = -1;
  std::atomic<bool> cut{false};  // writes are dropped (a simulated power cut)
};

image *image_of(const smss_ctrl *ctrl) { return static_cast<image *>(smss_owner_of(ctrl)); }

// Returns the number of bytes read, so a result below count tells the store of end of file or an
// error. The loop is there because pread may deliver less than it was asked for.
uint32_t image_read(smss_ctrl *ctrl, uint64_t pos, uint64_t count, void *dst) {
  const int fd = image_of(ctrl)->fd;
  uint64_t got = 0;
  while (got < count) {
    const ssize_t n = pread(fd, static_cast<char *>(dst) + got, count - got, static_cast<off_t>(pos + got));
    // An interrupted call moved no data, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<uint32_t>(got);
}

// Returns 0 once all count bytes are written, or -1; a partial write is continued from where it
// stopped.
int32_t image_write(smss_ctrl *ctrl, uint64_t pos, uint64_t count, const void *src) {
  const image *img = image_of(ctrl);
  // Dropped writes report success, so the store carries on as if they had landed while the file
  // keeps its earlier content.
  if (img->cut.load()) return 0;
  const int fd = img->fd;
  uint64_t put = 0;
  while (put < count) {
    const ssize_t n =
        pwrite(fd, static_cast<const char *>(src) + put, count - put, static_cast<off_t>(pos + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    put += static_cast<uint64_t>(n);
  }
  return 0;
}

void *image_malloc(smss_ctrl *, uint32_t size) { return malloc(size); }

void image_free(smss_ctrl *, void *mem) { free(mem); }

// Bytes 3 to 6 hold the owner id, byte 7 the type and bytes 8 to 11 the sort key, lowest byte
// first; the rest stay zero. A sort key of 0x01020304 is stored as 04 03 02 01.
smss_owner_info owner_of(const cluster_spec &c, uint32_t sort_key) {
  smss_owner_info owner{};
  memcpy(owner.id + 3, c.owner_id, 4);
  owner.id[7] = c.type;
  for (int i = 0; i < 4; ++i) owner.id[8 + i] = static_cast<uint8_t>(sort_key >> (8 * i));
  return owner;
}

std::string code(const char *what, int32_t rc) { return std::string(what) + " failed: " + smss_err_name(rc); }

// Writes one cluster spec (and the clusters its overflow needs).
std::string write_cluster(smss_dev *dev, const cluster_spec &c, image *img) {
  uint32_t key = c.sort_key;
  uint32_t cid = 0;
  smss_owner_info owner = owner_of(c, key);
  int32_t rc = smss_cluster_alloc(dev, &owner, &cid);
  if (rc != 0) return code("smss_cluster_alloc", rc);
  smss_hdl *hdl = smss_cluster_open(dev, cid, 'w');
  if (hdl == nullptr) return code("smss_cluster_open", dev->err_code);
  for (const segment_spec &s : c.segments) {
    // Literal data wins over the media source. Media is generated just for a segment without data,
    // and a segment with neither is appended empty.
    const bytes generated = s.data.empty() && s.source != nullptr ? s.source->segment(s.start_ms, s.duration_ms, 0, s.late_audio_ms, s.late_video_ms) : bytes();
    // Binds to one of two existing buffers without a copy, so generated has to live until the last
    // append below.
    const bytes &data = s.data.empty() ? generated : s.data;
    smss_seg_info desc{};
    desc.trigger = s.trigger;
    desc.start_time = s.start_ms;
    desc.end_time = s.start_ms + s.duration_ms;
    rc = smss_segment_append(dev, hdl, &desc, data.data(), static_cast<uint32_t>(data.size()));
    // The segment that did not fit is appended again to a fresh cluster, once. If that fails too,
    // even for lack of room, the check after this block reports it.
    if (rc == smss_err_cluster_full) {
      // A full cluster is closed for good; the camera goes on in the next.
      if ((rc = smss_cluster_seal(dev, hdl)) != 0) return code("smss_cluster_seal", rc);
      if ((rc = smss_cluster_close(dev, hdl)) != 0) return code("smss_cluster_close", rc);
      // Each overflow cluster takes the next sort key: a spec with key 5 that fills two clusters
      // goes on under 6 and then 7.
      owner = owner_of(c, ++key);
      if ((rc = smss_cluster_alloc(dev, &owner, &cid)) != 0) return code("smss_cluster_alloc", rc);
      hdl = smss_cluster_open(dev, cid, 'w');
      if (hdl == nullptr) return code("smss_cluster_open", dev->err_code);
      rc = smss_segment_append(dev, hdl, &desc, data.data(), static_cast<uint32_t>(data.size()));
    }
    if (rc != 0) return code("smss_segment_append", rc);
  }
  // Set before the close, so that whatever the close writes is lost while writes already made stay
  // in the image.
  if (c.power_cut) img->cut.store(true);
  rc = smss_cluster_close(dev, hdl);
  return rc == 0 ? std::string() : code("smss_cluster_close", rc);
}

// Opens the store of the image fd (formatting it first when card is given)
// and writes the clusters. Returns what failed, or "".
std::string write_store(int fd, const card_spec *card, const std::vector<cluster_spec> &clusters) {
  image img;
  img.fd = fd;
  smss_ctrl ctrl{};
  // The store carries a registry key, not a pointer; image_of turns it back into img. Key 0 means
  // that registration failed.
  ctrl.user_data = smss_owner_register(&img);
  if (ctrl.user_data == 0) return "out of memory";
  std::string failure;
  ctrl.seg_cache_num = 16;
  ctrl.dev_write = image_write;
  ctrl.dev_read = image_read;
  ctrl.dev_malloc = image_malloc;
  ctrl.dev_free = image_free;
  // Without a card nothing is formatted, and smss_create has to find a store already in the image.
  int32_t rc = card != nullptr ? smss_format(&ctrl, card->size, card->sector_size, card->cluster_size) : 0;
  smss_dev *dev = nullptr;
  if (rc != 0) {
    failure = code("smss_format", rc);
  } else if ((dev = smss_create(&ctrl)) == nullptr || dev->stor_info.state != 0) {
    failure = card != nullptr ? "the formatted store does not open" : "the card's store does not open";
  } else {
    for (size_t i = 0; i < clusters.size() && failure.empty(); ++i) {
      // Once cut is set it stays set for this image, so a later cluster would be dropped silently.
      // A power cut is therefore accepted on the last cluster alone.
      if (i > 0 && clusters[i - 1].power_cut) {
        failure = "nothing can follow a power cut";
        break;
      }
      failure = write_cluster(dev, clusters[i], &img);
    }
  }
  // The device is destroyed after a failure too, but the first failure is the one reported.
  if (dev != nullptr && (rc = smss_destroy(dev)) != 0 && failure.empty()) failure = code("smss_destroy", rc);
  // Comes after smss_destroy, so that callbacks made during it still find the image, and before
  // img goes out of scope.
  smss_owner_unregister(ctrl.user_data);
  return failure;
}

}  // namespace

// Replaces whatever is at path with a newly formatted card. Returns 0, or -1 with *error set; a
// failed run leaves the file behind.
int write_card(const std::string &path, const card_spec &card, std::string *error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return -1;
  }
  // Gives the file its full size before formatting; the part not yet written reads as zeros
  // instead of ending early.
  if (ftruncate(fd, static_cast<off_t>(card.size)) != 0) {
    *error = path + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  std::string failure = write_store(fd, &card, card.clusters);
  if (close(fd) != 0 && failure.empty()) failure = path + ": " + strerror(errno);
  if (!failure.empty()) {
    *error = failure;
    return -1;
  }
  return 0;
}

// Adds clusters to the store already in the image. The file is neither created nor truncated, so a
// missing one is an error.
int append_card(const std::string &path, const std::vector<cluster_spec> &clusters, std::string *error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return -1;
  }
  std::string failure = write_store(fd, nullptr, clusters);
  if (close(fd) != 0 && failure.empty()) failure = path + ": " + strerror(errno);
  if (!failure.empty()) {
    *error = failure;
    return -1;
  }
  return 0;
}

}  // namespace testcard
