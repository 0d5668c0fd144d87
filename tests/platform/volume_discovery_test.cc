/*
 * Builds a small imitation of sysfs and a mount table in a temporary directory, then checks which
 * disks the volume layer turns into drive letters. SetUp writes the same tree for each test and
 * points the layer at it; a test may then change the mount table or name cards itself, and calls
 * os_volume_refresh before it looks at the drives. The roots, the named list and MCARD_CARDS
 * belong to the whole process, so TearDown resets them for whatever runs next.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/volume.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent directories first, and ends the text with a newline as sysfs attributes
// do.
void put(const fs::path &file, const std::string &text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

// A fake /sys with the kinds of disk a PC shows.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the environment would otherwise take the place of the scan.
    unsetenv("MCARD_CARDS");
    const fs::path sys = dir_.path() + "/sys";
    const fs::path devices = sys / "devices";
    auto disk = [&](const std::string &name, const fs::path &parent, const std::string &removable,
                    const std::string &size, const std::string &dev) {
      const fs::path real = parent / "block" / name;
      put(real / "removable", removable);
      put(real / "size", size);
      put(real / "dev", dev);
      fs::create_directories(sys / "block");
      // As in real sysfs, the entry under block is a link into the device tree. Resolving it
      // matters for sdc: the "removable" file of its USB port sits four levels above the disk's
      // real directory.
      fs::create_directory_symlink(real, sys / "block" / name);
      return real;
    };
    auto part = [&](const fs::path &disk_dir, const std::string &name, int number, const std::string &dev) {
      put(disk_dir / name / "partition", std::to_string(number));
      put(disk_dir / name / "dev", dev);
    };
    // System disk: fixed, its second partition is mounted at "/".
    const fs::path sda = disk("sda", devices / "pci0/ata1", "0", "1000000", "8:0");
    part(sda, "sda1", 1, "8:1");
    part(sda, "sda2", 2, "8:2");
    // Reader that reports removable media, three partitions.
    const fs::path sdb = disk("sdb", devices / "pci0/usb1/1-1", "1", "4000000", "8:16");
    // Created out of order on purpose: the drives must follow the partition number, where sorting
    // by name would put sdb10 before sdb2.
    part(sdb, "sdb10", 10, "8:26");
    part(sdb, "sdb2", 2, "8:18");
    part(sdb, "sdb1", 1, "8:17");
    // Reader in an enclosure: removable 0, hot-pluggable through its USB port.
    const fs::path port = devices / "pci0/usb2/2-1";
    put(port / "removable", "removable");
    disk("sdc", port / "2-1:1.0/host7", "0", "4000000", "8:32");
    // Fixed internal disk on a port that says "fixed".
    const fs::path fixed_port = devices / "pci0/ata2";
    put(fixed_port / "removable", "fixed");
    disk("sde", fixed_port, "0", "4000000", "8:64");
    // Empty reader slot.
    disk("sdd", devices / "pci0/usb1/1-2", "1", "0", "8:48");
    // SD slot, no partitions, with the eMMC-style boot areas beside it.
    disk("mmcblk0", devices / "mmc0", "0", "4000000", "179:0");
    disk("mmcblk0boot0", devices / "mmc0", "0", "8192", "179:8");
    // An optical drive and a loop device: both have a size, and sr0 even reports removable, yet
    // neither may get a letter.
    disk("sr0", devices / "pci0/ata3", "1", "4000000", "11:0");
    disk("loop0", devices / "virtual", "0", "4000000", "7:0");
    put(dir_.path() + "/mountinfo",
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "25 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n");
    // The device root stays /dev, which is why the expected paths begin with it.
    os_volume_set_roots(sys.c_str(), "/dev", (dir_.path() + "/mountinfo").c_str());
  }
  void TearDown() override {
    os_volume_name_cards(nullptr, 0);
    os_volume_set_roots("/sys", "/dev", "/proc/self/mountinfo");
    unsetenv("MCARD_CARDS");
  }

  // Lists the removable drives as "E=/dev/sdc" in letter order, without refreshing first. It also
  // checks that type and path agree: a letter that is not removable must refuse to give a path.
  static std::vector<std::string> drives() {
    std::vector<std::string> out;
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
      char path[256];
      if (os_volume_drive_type(letter) != OS_DRIVE_REMOVABLE) {
        EXPECT_NE(os_volume_drive_path(letter, path, sizeof path), 0) << letter;
        continue;
      }
      EXPECT_EQ(os_volume_drive_path(letter, path, sizeof path), 0);
      out.push_back(std::string(1, letter) + "=" + path);
    }
    return out;
  }

  test_support::temp_dir dir_;
};

TEST_F(FakeSysfs, RemovableAndHotplugDisksBecomeDrivesFromE) {
  // Five drives: mmcblk0 and sdc have no partitions and count as whole disks, while sdb gives one
  // drive for each of its three partitions.
  EXPECT_EQ(os_volume_refresh(), 5);
  const std::vector<std::string> expected = {
      "E=/dev/mmcblk0", "F=/dev/sdb1", "G=/dev/sdb2", "H=/dev/sdb10", "I=/dev/sdc",
  };
  EXPECT_EQ(drives(), expected);
  EXPECT_EQ(os_volume_drive_type('e'), OS_DRIVE_REMOVABLE);
  EXPECT_EQ(os_volume_drive_named('e'), 0) << "found by the scan";
  char small[8];
  // "/dev/sdb1" needs ten bytes with its terminator, and the buffer has eight.
  EXPECT_EQ(os_volume_drive_path('F', small, sizeof small), -1);  // does not fit
}

TEST_F(FakeSysfs, SystemDiskIsNeverADriveEvenWhenRemovable) {
  // Found by the device number, or by the mount source when the file system
  // reports an anonymous number (btrfs, overlays).
  for (const char *root : {"25 1 8:18 / / rw - ext4 /dev/sdb2 rw\n", "25 1 0:30 / / rw - btrfs /dev/sdb10 rw\n"}) {
    put(dir_.path() + "/mountinfo", root);
    os_volume_refresh();
    EXPECT_EQ(drives(), (std::vector<std::string>{"E=/dev/mmcblk0", "F=/dev/sdc"})) << root;
  }
}

TEST_F(FakeSysfs, NamedCardsReplaceTheScan) {
  // Deliberately not in alphabetical order: letters follow the order given.
  const char *const paths[] = {"/tmp/b.img", "/tmp/a.img"};
  ASSERT_EQ(os_volume_name_cards(paths, 2), 0);
  os_volume_refresh();
  EXPECT_EQ(drives(), (std::vector<std::string>{"E=/tmp/b.img", "F=/tmp/a.img"}));

  // The variable is used only while no list is named.
  setenv("MCARD_CARDS", "/x/one.img::/x/two.img", 1);
  os_volume_refresh();
  EXPECT_EQ(drives(), (std::vector<std::string>{"E=/tmp/b.img", "F=/tmp/a.img"}));
  ASSERT_EQ(os_volume_name_cards(nullptr, 0), 0);
  os_volume_refresh();
  // The empty entry between the two colons is skipped and uses up no letter.
  EXPECT_EQ(drives(), (std::vector<std::string>{"E=/x/one.img", "F=/x/two.img"}));
  EXPECT_NE(os_volume_drive_named('E'), 0) << "named by the variable";
  EXPECT_EQ(os_volume_drive_named('G'), 0) << "no drive";
}

TEST_F(FakeSysfs, BadNamedListsAreRefusedAndLeaveTheListAlone) {
  const char *const one[] = {"/tmp/one.img"};
  ASSERT_EQ(os_volume_name_cards(one, 1), 0);
  const char *const empty[] = {"/tmp/a.img", ""};
  // One bad entry refuses the whole list, so the valid path before it is not taken either.
  EXPECT_EQ(os_volume_name_cards(empty, 2), -1);
  const char *const missing[] = {nullptr};
  EXPECT_EQ(os_volume_name_cards(missing, 1), -1);
  std::vector<std::string> storage(23, "/tmp/c.img");
  std::vector<const char *> many;
  for (const std::string &s : storage) many.push_back(s.c_str());
  EXPECT_EQ(os_volume_name_cards(many.data(), 23), -1);  // E..Z is 22 letters
  os_volume_refresh();
  EXPECT_EQ(drives(), (std::vector<std::string>{"E=/tmp/one.img"}));
  // The same path 22 times is accepted: duplicates are not refused, and each takes its own letter
  // up to Z.
  EXPECT_EQ(os_volume_name_cards(many.data(), 22), 0);
  EXPECT_EQ(os_volume_refresh(), 22);
  EXPECT_EQ(os_volume_drive_type('Z'), OS_DRIVE_REMOVABLE);
}

}  // namespace
