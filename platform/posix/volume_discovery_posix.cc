// Drive discovery: which paths are the removable drives E:, F:, ... and
// the settings a volume is opened with.
#include "platform/volume.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <climits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/volume_shared.h"

namespace {

// Bounds the drive list, however it was obtained, so that each entry has a letter.
constexpr int kLetterCount = OS_VOLUME_LAST_LETTER - OS_VOLUME_FIRST_LETTER + 1;

// Process-wide state behind the os_volume_ functions, guarded by lock. The drive list is a cache:
// changing its inputs clears have_view, and the next query rebuilds it.
struct volume_settings {
  std::mutex lock;
  bool named = false;               // os_volume_name_cards list in effect
  std::vector<std::string> named_paths;
  std::string sysfs_root = "/sys";
  std::string dev_root = "/dev";
  std::string mountinfo = "/proc/self/mountinfo";
  bool have_view = false;
  std::vector<std::string> drives;  // drives[0] is E:
  bool drives_named = false;        // the drives were named, not found by the scan
  bool read_only = false;
  uint32_t image_block_size = 512;
  std::set<std::string> announced;  // read-only paths said on stderr
};

volume_settings &settings() {
  static volume_settings s;
  return s;
}

// Gives an empty string when the file is missing or unreadable, which the callers treat as an
// attribute that does not match.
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

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent *ent = readdir(dir)) {
    // Skips "." and "..", and hidden names with them.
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
      // Equal values, such as 1 and 01, go on to compare what follows the digits.
      if (va != vb) return va < vb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name ran out: the shorter remainder sorts first, so sda comes before sda1.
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
    // In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" this reads 8:2 as dev and the second slash
    // as the mount point.
    if (!(fields >> id >> parent >> dev >> base >> point) || point != "/") continue;
    std::string word;
    // The number of optional fields varies, so the lone "-" is the only reliable mark before the
    // file system type and source.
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
  // Entries in /sys/block are links into the device tree; the parents can be climbed only on the
  // resolved path. The root is resolved too, so that the lengths compare like with like.
  if (realpath(disk_dir.c_str(), resolved) == nullptr) return false;
  char root[PATH_MAX];
  if (realpath(sysfs_root.c_str(), root) == nullptr) return false;
  std::string dir = resolved;
  const std::string top = root;
  for (;;) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    // Cut before the first look, so the disk's own attribute, a 0 or 1, is not consulted. Devices
    // above it answer in words such as "removable" or "fixed".
    dir.resize(slash);
    if (dir.size() <= top.size()) return false;
    if (read_line(dir + "/removable").rfind("removable", 0) == 0) return true;
  }
}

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

// Builds the drive list in letter order: disks by name, and within each its partitions by number.
// If sdb has partitions 1 and 2 and sdc has none, E: is sdb1, F: is sdb2 and G: is sdc itself.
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
    // Built-in card slots often report removable 0, so mmcblk disks pass by name and the others
    // need a hot-pluggable parent.
    if (!removable && disk.rfind("mmcblk", 0) != 0 && !is_hotplug(sysfs_root, dir)) continue;
    if (std::strtoull(read_line(dir + "/size").c_str(), nullptr, 10) == 0) continue;  // no medium

    struct part {
      unsigned long number;
      std::string name;
    };
    std::vector<part> parts;
    // The root is matched by device number and by source name, because some file systems, btrfs
    // among them, show a number in mountinfo that belongs to no disk.
    bool system = read_line(dir + "/dev") == root.dev || dev_root + "/" + disk == root.source;
    for (const std::string &name : list_dir(dir)) {
      const std::string pdir = dir + "/" + name;
      // Only partition folders hold this attribute; queue, holders and the like do not.
      if (!is_file(pdir + "/partition")) continue;
      if (read_line(pdir + "/dev") == root.dev || dev_root + "/" + name == root.source) system = true;
      parts.push_back({std::strtoul(read_line(pdir + "/partition").c_str(), nullptr, 10), name});
    }
    // One match on the disk or any partition rules out the whole disk, so the system disk's other
    // partitions get no letter either.
    if (system) continue;
    std::sort(parts.begin(), parts.end(), [](const part &a, const part &b) { return a.number < b.number; });
    if (parts.empty()) drives.push_back(dev_root + "/" + disk);
    for (const part &p : parts) drives.push_back(dev_root + "/" + p.name);
  }
  if (drives.size() > static_cast<size_t>(kLetterCount)) drives.resize(kLetterCount);
  return drives;
}

std::vector<std::string> env_cards() {
  std::vector<std::string> paths;
  const char *env = getenv("MCARD_CARDS");
  if (env == nullptr) return paths;
  std::string list = env;
  size_t start = 0;
  // Empty items are dropped: "a.img::b.img" gives two paths. The colon always separates, so a path
  // containing one cannot be given this way.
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
  // Paths named by call win over the environment, and the scan runs only when both give nothing.
  if (s.named) {
    s.drives = s.named_paths;
  } else {
    s.drives = env_cards();
  }
  // Must be set before the scan fills the list, or found drives would count as named.
  s.drives_named = !s.drives.empty();
  if (s.drives.empty()) s.drives = scan_drives(s.sysfs_root, s.dev_root, s.mountinfo);
  s.have_view = true;
}

// REQUIRES: settings().lock held. Null when the letter is no drive.
const std::string *drive_locked(volume_settings &s, char letter) {
  if (!s.have_view) refresh_locked(s);
  const int upper = toupper(static_cast<unsigned char>(letter));
  // Either case works: 'f' becomes 'F', one past the first letter E, and so drives[1]. The
  // returned pointer is good only under the lock, since a refresh replaces the list.
  const int index = upper - OS_VOLUME_FIRST_LETTER;
  if (index < 0 || index >= static_cast<int>(s.drives.size())) return nullptr;
  return &s.drives[static_cast<size_t>(index)];
}

}  // namespace


int os_volume_name_cards(const char *const *paths, int count) {
  if (count < 0 || count > kLetterCount || (count > 0 && paths == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  // The list is checked and copied before the lock is taken, so a bad entry leaves the earlier
  // setting in effect.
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
  // A count of 0 withdraws the names and returns to the environment or the scan.
  s.named = count > 0;
  s.named_paths = std::move(list);
  s.have_view = false;
  return 0;
}

int os_volume_set_roots(const char *sysfs_root, const char *dev_root, const char *mountinfo) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  // A null argument keeps the current value.
  if (sysfs_root != nullptr) s.sysfs_root = sysfs_root;
  if (dev_root != nullptr) s.dev_root = dev_root;
  if (mountinfo != nullptr) s.mountinfo = mountinfo;
  s.have_view = false;
  return 0;
}

int os_volume_refresh() {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Rebuilds even when a view exists; the other queries reuse it, so newly inserted cards show up
  // only after this or a settings change.
  refresh_locked(s);
  return static_cast<int>(s.drives.size());
}

int os_volume_drive_type(char letter) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  return drive_locked(s, letter) != nullptr ? OS_DRIVE_REMOVABLE : OS_DRIVE_NO_ROOT_DIR;
}

int os_volume_drive_named(char letter) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  return drive_locked(s, letter) != nullptr && s.drives_named ? 1 : 0;
}

int os_volume_drive_path(char letter, char *buf, size_t cap) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::string *path = drive_locked(s, letter);
  // The size excludes the terminator, so a path of exactly cap characters does not fit.
  if (path == nullptr || buf == nullptr || path->size() >= cap) return -1;
  memcpy(buf, path->c_str(), path->size() + 1);
  return 0;
}

int os_volume_set_read_only(int on) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Read when a volume is opened; volumes already open keep their mode.
  s.read_only = on != 0;
  return 0;
}

int os_volume_set_image_block_size(uint32_t size) {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 1000 & 999 is 992
  // and is refused.
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return -1;
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.image_block_size = size;
  return 0;
}

volume_open_settings volume__open_settings() {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Returned by value, so an open works with one consistent pair even if the settings change
  // meanwhile.
  return volume_open_settings{s.read_only, s.image_block_size};
}

void volume__announce_read_only(const std::string &path) {
  volume_settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  // insert reports whether the path is new, which limits the message to one per path for the life
  // of the process.
  if (!s.announced.insert(path).second) return;
  fprintf(stderr, "%s is opened read-only (it cannot be written): repairs are kept in memory and the card is left "
          "unchanged.\n", path.c_str());
}

