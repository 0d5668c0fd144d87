/*
 * Finds removable camera cards, gives them drive letters, and does block-aligned raw I/O on block
 * devices and image files. Discovery fills one ordered list of paths from the named cards, the
 * environment or a sysfs scan, and a letter is simply an index into it. That list and the options
 * for later opens sit in a single settings object behind a mutex. Opening copies the options it
 * needs into a separate handle, so reads, writes and seeks use the handle alone, without the lock.
 * When the handle is read-only, writes land in a per-block map that reads lay over the device's
 * data.
 */
#include "platform/volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// With E as the first letter and Z as the last this is 22. Each way of building the drive list is
// held to it, so an index into the list maps back to a letter.
constexpr int kLetterCount = OS_VOLUME_LAST_LETTER - OS_VOLUME_FIRST_LETTER + 1;

// Process-wide state, with lock guarding every other member. Setters that change where drives come
// from clear have_view instead of scanning, and the next letter query rebuilds the list.
struct volume_settings {
  std::mutex lock;
  bool named = false;               // os_volume_name_cards list in effect
  std::vector<std::string> named_paths;
  std::string sysfs_root = "/sys";
  std::string dev_root = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
  bool have_view = false;
  std::vector<std::string> drives;  // drives[0] is E:
  bool read_only = false;
  uint32_t image_block_size = 512;
  // Paths are only ever added, so opening the same path again stays silent.
  std::set<std::string> announced;  // read-only paths said on stderr
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// there is no dependence on static initialisation order.
volume_settings &settings() {
  static volume_settings s;
  return s;
}

// Gives an empty string when the file is missing or unreadable. The sysfs checks lean on this: an
// absent "removable" or "size" attribute reads as not removable or as size 0, without separate
// error handling.
std::string read_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool is_file(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An unreadable directory gives an empty list, the same as an empty one. The order is whatever
// readdir yields, so callers that need a fixed order must sort.
std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent *ent = readdir(dir)) {
    if (ent->d_name[0] != '.') names.emplace_back(ent->d_name);
  }
  closedir(dir);
  return names;
}

// Digit runs compare by value, so sdb2 comes before sdb10.
bool name_less(const std::string &a, const std::string &b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isdigit(static_cast<unsigned char>(a[i])) && isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && isdigit(static_cast<unsigned char>(b[je]))) ++je;
      const unsigned long long va = std::strtoull(a.substr(i, ie - i).c_str(), nullptr, 10);
      const unsigned long long vb = std::strtoull(b.substr(j, je - j).c_str(), nullptr, 10);
      // For sdb2 and sdb10 the common "sdb" is passed first, then 2 is compared with 10 and
      // decides. Equal values move both positions past their runs, which may differ in length,
      // hence the separate i and j.
      if (va != vb) return va < vb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name has run out here, so the one with less left sorts first: sdb comes before sdb2.
  return a.size() - i < b.size() - j;
}

// What backs the root file system, from the "/" entry of mountinfo.
struct root_mount {
  std::string dev;     // "major:minor"
  std::string source;  // mount source, such as /dev/sda2
};

root_mount find_root_mount(const std::string &mountinfo) {
  root_mount root;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, base, point;
    // The fifth field is the mount point. Lines with fewer fields fail the extraction and are
    // skipped.
    if (!(fields >> id >> parent >> dev >> base >> point) || point != "/") continue;
    std::string word;
    // A varying number of optional fields precedes the "-" separator, so the file system type and
    // source can't be found by a fixed position. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw"
    // the loop eats "rw" and "shared:1", leaving ext4 and /dev/sda2 next.
    while (fields >> word && word != "-") {
    }
    std::string fstype, source;
    fields >> fstype >> source;
    root.dev = dev;
    root.source = source;  // a later "/" entry covers an earlier one
  }
  return root;
}

// A device is hot-pluggable when a device above it in the sysfs tree says
// so, as USB readers do even when their media report removable 0.
bool is_hotplug(const std::string &sysfs_root, const std::string &disk_dir) {
  char resolved[PATH_MAX];
  // Entries under /sys/block are symbolic links into the device tree. Only the resolved path has
  // the parent devices as its leading directories, which the walk below depends on.
  if (realpath(disk_dir.c_str(), resolved) == nullptr) return false;
  char root[PATH_MAX];
  if (realpath(sysfs_root.c_str(), root) == nullptr) return false;
  std::string dir = resolved;
  const std::string top = root;
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    dir.resize(slash);
    // Stops at the sysfs root, so the walk never reads attributes outside the tree. The root is
    // resolved too, which makes the two lengths comparable.
    if (dir.size() <= top.size()) return false;
    // On a parent device this attribute holds a word such as "removable" or "fixed", unlike the
    // disk's own 0 or 1. The walk starts above the disk, so the two forms don't mix.
    if (read_line(dir + "/removable").rfind("removable", 0) == 0) return true;
  }
}

// Filters by name prefix, before any attribute of the disk is read.
bool wanted_disk(const std::string &name) {
  static const char *const skipped[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
  for (const char *prefix : skipped) {
    if (name.rfind(prefix, 0) == 0) return false;
  }
  // eMMC boot and replay-protected areas are not user storage.
  if (name.rfind("mmcblk", 0) == 0 && (name.find("boot") != std::string::npos || name.find("rpmb") != std::string::npos))
    return false;
  return true;
}

// Builds the letter order: disks by name, then the partitions of each by number. A disk is dropped
// as a whole once it or one of its partitions backs the root file system, so no sibling partition
// of the system disk gets a letter.
std::vector<std::string> scan_drives(const std::string &sysfs_root, const std::string &dev_root,
                                     const std::string &mountinfo) {
  const root_mount root = find_root_mount(mountinfo);
  std::vector<std::string> disks = list_dir(sysfs_root + "/block");
  std::sort(disks.begin(), disks.end(), name_less);
  std::vector<std::string> drives;
  for (const std::string &disk : disks) {
    if (!wanted_disk(disk)) continue;
    const std::string dir = sysfs_root + "/block/" + disk;
    const bool removable = read_line(dir + "/removable") == "1";
    // MMC disks pass whatever their removable flag says; other disks need either their own flag or
    // a hot-pluggable parent.
    if (!removable && disk.rfind("mmcblk", 0) != 0 && !is_hotplug(sysfs_root, dir)) continue;
    // A reader with an empty slot still shows its disk, with size 0. Skipping it keeps a letter
    // from pointing at nothing.
    if (std::strtoull(read_line(dir + "/size").c_str(), nullptr, 10) == 0) continue;  // no medium

    struct part {
      unsigned long number;
      std::string name;
    };
    std::vector<part> parts;
    // Device number and source path are both compared because either can fail alone: btrfs, for
    // one, shows a mountinfo number that belongs to no disk, while the source still names the
    // partition.
    bool system = read_line(dir + "/dev") == root.dev || dev_root + "/" + disk == root.source;
    for (const std::string &name : list_dir(dir)) {
      const std::string pdir = dir + "/" + name;
      // A disk's directory also holds subdirectories such as "queue"; only partitions have a
      // regular file called "partition".
      if (!is_file(pdir + "/partition")) continue;
      if (read_line(pdir + "/dev") == root.dev || dev_root + "/" + name == root.source) system = true;
      parts.push_back({std::strtoul(read_line(pdir + "/partition").c_str(), nullptr, 10), name});
    }
    if (system) continue;
    // Directory order is arbitrary, so sorting by number keeps the letters stable from one scan to
    // the next.
    std::sort(parts.begin(), parts.end(), [](const part &a, const part &b) { return a.number < b.number; });
    if (parts.empty()) drives.push_back(dev_root + "/" + disk);
    for (const part &p : parts) drives.push_back(dev_root + "/" + p.name);
  }
  // Drives past Z have no letter and are dropped from the end of the list.
  if (drives.size() > static_cast<size_t>(kLetterCount)) drives.resize(kLetterCount);
  return drives;
}

// Splits on ':' and skips empty pieces. "/a.img::/b.img" gives two paths: pieces start at 0, 7 and
// 8, and the one at 7 has no length. A path that itself contains ':' can't be given this way.
std::vector<std::string> env_cards() {
  std::vector<std::string> paths;
  const char *env = getenv("MCARD_CARDS");
  if (env == nullptr) return paths;
  std::string list = env;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) paths.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (paths.size() > static_cast<size_t>(kLetterCount)) paths.resize(kLetterCount);
  return paths;
}

// REQUIRES: settings().lock held.
void refresh_locked(volume_settings &s) {
  // Precedence is explicit list, then environment, then scan. Named paths aren't checked for
  // existence here, so a missing one still takes its letter.
  if (s.named) {
    s.drives = s.named_paths;
  } else {
    s.drives = env_cards();
    if (s.drives.empty()) s.drives = scan_drives(s.sysfs_root, s.dev_root, s.mountinfo);
  }
  s.have_view = true;
}

// REQUIRES: settings().lock held. Null when the letter is no drive.
const std::string *drive_locked(volume_settings &s, char letter) {
  if (!s.have_view) refresh_locked(s);
  const int upper = toupper(static_cast<unsigned char>(letter));
  const int index = upper - OS_VOLUME_FIRST_LETTER;
  if (index < 0 || index >= static_cast<int>(s.drives.size())) return nullptr;
  return &s.drives[static_cast<size_t>(index)];
}

// Takes the settings lock itself. The mutex isn't recursive, so a caller that already holds it
// must release it first.
void announce_read_only(const std::string &path, bool asked) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.announced.insert(path).second) return;
  fprintf(stderr, "%s is opened read-only%s: repairs are kept in memory and the card is left unchanged.\n",
          path.c_str(), asked ? "" : " (it cannot be written)");
}

}  // namespace

// State of one open volume. It has no destructor that closes fd, so whoever gives up a handle must
// close the descriptor as well. The size is set at open and bounds later writes.
struct os_volume {
  int fd = -1;
  std::string path;
  bool direct = false;
  bool read_only = false;
  uint64_t size = 0;
  uint32_t block_size = 512;
  uint64_t pos = 0;
  // Each entry holds exactly block_size bytes, and a block that was never written has no entry.
  std::map<uint64_t, std::vector<unsigned char>> overlay;  // by block index
};

int os_volume_name_cards(const char *const *paths, int count) {
  if (count < 0 || count > kLetterCount || (count > 0 && paths == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  // The list is built and checked in full before the settings are touched, so a bad entry halfway
  // leaves the earlier list in effect.
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) {
    if (paths[i] == nullptr || paths[i][0] == '\0') {
      errno = EINVAL;
      return -1;
    }
    list.emplace_back(paths[i]);
  }
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.named = count > 0;
  s.named_paths = std::move(list);
  s.have_view = false;
  return 0;
}

int os_volume_set_roots(const char *sysfs_root, const char *dev_root, const char *mountinfo) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  if (sysfs_root != nullptr) s.sysfs_root = sysfs_root;
  if (dev_root != nullptr) s.dev_root = dev_root;
  if (mountinfo != nullptr) s.mountinfo = mountinfo;
  s.have_view = false;
  return 0;
}

int os_volume_refresh() {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  refresh_locked(s);
  return static_cast<int>(s.drives.size());
}

int os_volume_drive_type(char letter) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  return drive_locked(s, letter) != nullptr ? OS_DRIVE_REMOVABLE : OS_DRIVE_NO_ROOT_DIR;
}

int os_volume_drive_path(char letter, char *buf, size_t cap) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::string *path = drive_locked(s, letter);
  // A size equal to cap is refused because the terminator needs a byte too: "/dev/sdb1" has 9
  // characters and needs a cap of 10.
  if (path == nullptr || buf == nullptr || path->size() >= cap) return -1;
  memcpy(buf, path->c_str(), path->size() + 1);
  return 0;
}

int os_volume_set_read_only(int on) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Affects later opens only; a volume already open keeps its mode.
  s.read_only = on != 0;
  return 0;
}

int os_volume_set_image_block_size(uint32_t size) {
  // A power of two has a single bit set, so size & (size - 1) is 0: 4096 passes, while 1536 & 1535
  // leaves 1024 and is refused.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return -1;
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.image_block_size = size;
  return 0;
}

os_volume *os_volume_open(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return nullptr;
  }
  struct stat st {};
  if (stat(path, &st) != 0) return nullptr;
  const bool device = S_ISBLK(st.st_mode);
  if (!device && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return nullptr;
  }
  bool asked_read_only;
  uint32_t image_block_size;
  {
    // The options are copied in a short scope so that the lock isn't held across device opens, and
    // is free again when the read-only notice takes it.
    volume_settings &s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    asked_read_only = s.read_only;
    image_block_size = s.image_block_size;
  }

  // Block devices bypass the page cache so that what is read is what the
  // card holds; an image file is an ordinary file and keeps the cache.
  auto open_mode = [&](int mode, bool *direct) {
    int fd = -1;
    if (device) {
      fd = open(path, mode | O_DIRECT | O_CLOEXEC);
      *direct = fd >= 0;
      // Only EINVAL, the answer to an unsupported O_DIRECT, leads to a second try without it.
      // Other errors go back with errno intact, since the caller decides by errno whether to try
      // read-only.
      if (fd >= 0 || errno != EINVAL) return fd;
    }
    *direct = false;
    return open(path, mode | O_CLOEXEC);
  };
  auto vol = std::make_unique<os_volume>();
  vol->path = path;
  bool direct = false;
  int fd = -1;
  if (!asked_read_only) {
    fd = open_mode(O_RDWR, &direct);
    // Only refusals to write fall through to the read-only attempt; an error such as a missing
    // device ends the open here.
    if (fd < 0 && errno != EROFS && errno != EACCES && errno != EPERM) return nullptr;
  }
  if (fd < 0) {
    fd = open_mode(O_RDONLY, &direct);
    if (fd < 0) return nullptr;
    vol->read_only = true;
  }
  // A device the kernel marks read-only (an SD card's write-protect switch)
  // still opens for writing; its writes would fail later.
  int device_ro = 0;
  if (device && !vol->read_only && ioctl(fd, BLKROGET, &device_ro) == 0 && device_ro != 0) {
    // The descriptor is reopened rather than just flagged, so the handle can't write to the device
    // even by mistake.
    close(fd);
    fd = open_mode(O_RDONLY, &direct);
    if (fd < 0) return nullptr;
    vol->read_only = true;
  }
  vol->fd = fd;
  vol->direct = direct;
  if (device) {
    uint64_t bytes = 0;
    int block = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ioctl(fd, BLKSSZGET, &block) != 0 || block < 512) {
      // Saved first because close may overwrite errno.
      const int err = errno != 0 ? errno : EIO;
      close(fd);
      errno = err;
      return nullptr;
    }
    vol->size = bytes;
    vol->block_size = static_cast<uint32_t>(block);
  } else {
    vol->size = static_cast<uint64_t>(st.st_size);
    vol->block_size = image_block_size;
  }
  if (vol->read_only) announce_read_only(vol->path, asked_read_only);
  return vol.release();
}

int os_volume_close(os_volume *vol) {
  if (vol == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The handle is freed whether or not close succeeds, so it must not be used or closed again
  // after a failure.
  const int rc = close(vol->fd);
  delete vol;
  return rc == 0 ? 0 : -1;
}

uint64_t os_volume_size(const os_volume *vol) { return vol->size; }

uint32_t os_volume_block_size(const os_volume *vol) { return vol->block_size; }

int os_volume_read_only(const os_volume *vol) { return vol->read_only ? 1 : 0; }

uint64_t os_volume_overlay_bytes(const os_volume *vol) {
  // Counts distinct blocks, so rewriting the same block doesn't raise the figure.
  return static_cast<uint64_t>(vol->overlay.size()) * vol->block_size;
}

// A position past the end is accepted: a read there finds no data and a non-empty write gives
// ENOSPC. The upper limit keeps the value representable as a signed 64-bit file offset.
int os_volume_seek(os_volume *vol, uint64_t pos) {
  if (vol == nullptr || pos > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  vol->pos = pos;
  return 0;
}

namespace {

// Applies to image files as well as devices. Whole-block requests are also what lets the overlay
// store and return complete blocks.
bool aligned(const os_volume *vol, const void *buf, uint32_t len) {
  return vol->pos % vol->block_size == 0 && len % vol->block_size == 0 &&
         reinterpret_cast<uintptr_t>(buf) % OS_VOLUME_BUFFER_ALIGN == 0;
}

// Some file systems refuse O_DIRECT for a request that the device would
// take; plain I/O serves then.
bool drop_direct(os_volume *vol) {
  // Returning false once direct I/O is off is what ends the retry loops: a second EINVAL is then
  // reported as an error.
  if (!vol->direct) return false;
  const int flags = fcntl(vol->fd, F_GETFL);
  if (flags < 0 || fcntl(vol->fd, F_SETFL, flags & ~O_DIRECT) != 0) return false;
  vol->direct = false;
  return true;
}

}  // namespace

int os_volume_read(os_volume *vol, void *buf, uint32_t len, uint32_t *done) {
  if (vol == nullptr || buf == nullptr || done == nullptr || !aligned(vol, buf, len)) {
    errno = EINVAL;
    return -1;
  }
  *done = 0;
  auto *out = static_cast<unsigned char *>(buf);
  uint32_t got = 0;
  // A single pread may return less than asked, so the loop runs until the request is filled or the
  // end is reached. On an error the position stays put and *done stays 0, even if part of buf was
  // filled.
  while (got < len) {
    const ssize_t n = pread(vol->fd, out + got, len - got, static_cast<off_t>(vol->pos + got));
    if (n < 0) {
      if (errno == EINTR || (errno == EINVAL && drop_direct(vol))) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<uint32_t>(n);
  }
  if (!vol->overlay.empty()) {
    const uint64_t bs = vol->block_size;
    for (uint64_t off = 0; off < got; off += bs) {
      const auto it = vol->overlay.find((vol->pos + off) / bs);
      // Overlay data replaces what the device returned. Copying a full block stays inside buf
      // because len is a multiple of the block size.
      if (it != vol->overlay.end()) memcpy(out + off, it->second.data(), bs);
    }
  }
  vol->pos += got;
  *done = got;
  return 0;
}

int os_volume_write(os_volume *vol, const void *buf, uint32_t len, uint32_t *done) {
  if (vol == nullptr || buf == nullptr || done == nullptr || !aligned(vol, buf, len)) {
    errno = EINVAL;
    return -1;
  }
  *done = 0;
  // Checked for the overlay path too, so a read-only volume refuses the same writes as a writable
  // one and no overlay block reaches past the end.
  if (vol->pos + len > vol->size) {
    errno = ENOSPC;
    return -1;
  }
  const auto *in = static_cast<const unsigned char *>(buf);
  if (vol->read_only) {
    const uint64_t bs = vol->block_size;
    for (uint64_t off = 0; off < len; off += bs) {
      // With 512-byte blocks, a write of 1024 bytes at position 1024 fills entries 2 and 3. A
      // later write to a block replaces its whole entry.
      vol->overlay[(vol->pos + off) / bs].assign(in + off, in + off + bs);
    }
  } else {
    uint32_t put = 0;
    while (put < len) {
      const ssize_t n = pwrite(vol->fd, in + put, len - put, static_cast<off_t>(vol->pos + put));
      if (n < 0) {
        if (errno == EINTR || (errno == EINVAL && drop_direct(vol))) continue;
        return -1;
      }
      put += static_cast<uint32_t>(n);
    }
  }
  vol->pos += len;
  *done = len;
  return 0;
}

void *os_volume_buffer_alloc(size_t size) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 5000 bytes become 8192. A
  // request for 0 is raised to one full unit in the call below.
  const size_t rounded = (size + OS_VOLUME_BUFFER_ALIGN - 1) / OS_VOLUME_BUFFER_ALIGN * OS_VOLUME_BUFFER_ALIGN;
  void *buf = aligned_alloc(OS_VOLUME_BUFFER_ALIGN, rounded == 0 ? OS_VOLUME_BUFFER_ALIGN : rounded);
  if (buf != nullptr) memset(buf, 0, rounded);
  return buf;
}

void os_volume_buffer_free(void *buf) { free(buf); }
