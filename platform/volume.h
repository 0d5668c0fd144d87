// Drives and raw volumes: what the export engine needs of the operating
// system to find camera cards and read and repair them.
//
// The engine names cards by drive letter. On this platform the removable
// drives are E:, F:, ... in this order:
//   - the cards named explicitly (os_volume_name_cards, else the variable
//     MCARD_CARDS, a ':'-separated list of paths), and nothing else; or
//   - without such a list, every disk the kernel marks removable or
//     hot-pluggable (USB card readers) and every MMC/SD disk (mmcblk*),
//     never the disk that holds the root file system: each partition of
//     such a disk, or the whole disk when it has none, in name order.
// A drive that is not one of these reports OS_DRIVE_NO_ROOT_DIR.
//
// A volume is a block device or an image file opened for raw access. Raw
// access is block-aligned like a raw device: positions and lengths must be
// multiples of os_volume_block_size(), and buffers for a device read past
// the page cache (O_DIRECT) aligned to OS_VOLUME_BUFFER_ALIGN
// (os_volume_buffer_alloc gives such buffers).
//
// A volume that cannot be opened for writing (write-protect switch,
// permissions), or any volume while os_volume_set_read_only(1) is in
// effect, is opened read-only: writes then go to an in-memory overlay that
// later reads of the same bytes see, and the device is never written. This
// is said once per path on stderr.
//
// Safe for concurrent use by multiple threads, except that one volume
// handle is used by one thread at a time.
#ifndef PLATFORM_VOLUME_H
#define PLATFORM_VOLUME_H

#include <cstddef>
#include <cstdint>

// Drive types, with the values the engine's drive search compares against.
enum {
  OS_DRIVE_UNKNOWN = 0,
  OS_DRIVE_NO_ROOT_DIR = 1,
  OS_DRIVE_REMOVABLE = 2,
};

// The first and last letter given to removable drives.
constexpr char OS_VOLUME_FIRST_LETTER = 'E';
constexpr char OS_VOLUME_LAST_LETTER = 'Z';

// Alignment of buffers handed to os_volume_read / os_volume_write.
constexpr size_t OS_VOLUME_BUFFER_ALIGN = 4096;

// Names the cards explicitly: paths[0] becomes E:, paths[1] F:, ...; no
// other drive is scanned while the list is set. count 0 drops the list (the
// variable MCARD_CARDS, else the scan, applies again). The paths are
// copied. Returns 0, or -1 (errno EINVAL) for a missing or empty path or
// more paths than there are letters from E to Z; the list is then unchanged.
int os_volume_name_cards(const char *const *paths, int count);

// Where discovery looks; each null argument keeps its setting. Defaults:
// "/sys", "/dev", "/proc/self/mountinfo" (its "/" entry names the system
// disk). For tests over a fake sysfs tree. Returns 0.
int os_volume_set_roots(const char *sysfs_root, const char *dev_root, const char *mountinfo);

// Takes a fresh view of the drives (the explicit list, or a scan). The
// queries below take one on their first use; the drive search calls this
// once before asking about each letter. Returns the number of drives.
int os_volume_refresh();

// Type of the drive with this letter (upper or lower case).
int os_volume_drive_type(char letter);

// Non-zero when the drive was named (os_volume_name_cards or MCARD_CARDS),
// 0 when the scan of the removable drives found it, or it is no drive.
int os_volume_drive_named(char letter);

// Copies the device path or image file of the drive into buf (zero-
// terminated). Returns 0, or -1 when the letter is no drive or the path
// does not fit.
int os_volume_drive_path(char letter, char *buf, size_t cap);

// While on (non-zero), every volume is opened read-only. Returns 0.
int os_volume_set_read_only(int on);

// Logical block size reported for image files (default 512), so that an
// image can stand in for a device with larger blocks. Must be a power of
// two from 512 to 65536; returns 0, or -1.
int os_volume_set_image_block_size(uint32_t size);

struct os_volume;

// Opens a block device or image file for raw reading and writing (read-only
// as described above). Block devices are read with O_DIRECT when the device
// allows it. Returns the volume, or null with errno set (EISDIR for a
// folder, ENODEV for anything else that is neither).
os_volume *os_volume_open(const char *path);

// Makes a volume of a descriptor opened elsewhere (the desktop's disk
// service opens devices for users who may not open them themselves), as
// os_volume_open makes one of a path: read-only when the descriptor is (or
// the read-only setting is on). Takes the descriptor: it is closed with the
// volume, or here on failure. path names the device for messages and for
// os_volume_present. Returns the volume, or null with errno.
os_volume *os_volume_open_fd(int fd, const char *path);

// Lends the descriptor fd for path: os_volume_open(path) then makes its
// volume of a duplicate of fd (os_volume_open_fd) instead of opening the
// path, so that the engine above needs no change. A duplicate is kept (the
// caller keeps fd); the one lent before for path is closed; fd -1 only
// drops it. Returns 0, or -1 with errno (EINVAL for a missing path).
int os_volume_lend_fd(const char *path, int fd);

// Says that the device at path went away (gone non-zero) as the desktop's
// disk service reports it, or came back (0; lending a descriptor for path
// says so too): its volumes then fail every read with ENODEV and are not
// present. Returns 0, or -1 (errno EINVAL) for a missing path.
int os_volume_set_gone(const char *path, int gone);

// Non-zero while the card behind the volume is still there as opened: the
// same device or file at its path, as large as when it was opened. A
// device that went away, or an image truncated or replaced, gives 0.
int os_volume_present(const os_volume *vol);

// Closes the volume and drops its overlay. Returns 0, or -1 with errno.
int os_volume_close(os_volume *vol);

// Size in bytes (the block device's, or the image file's).
uint64_t os_volume_size(const os_volume *vol);

// Logical block size (BLKSSZGET for a device; 512 or the set image block
// size for an image).
uint32_t os_volume_block_size(const os_volume *vol);

// Non-zero when the volume was opened read-only.
int os_volume_read_only(const os_volume *vol);

// Bytes held by the overlay of a read-only volume.
uint64_t os_volume_overlay_bytes(const os_volume *vol);

// Sets the position of the next read or write. Returns 0, or -1 with errno.
int os_volume_seek(os_volume *vol, uint64_t pos);

// Reads len bytes at the position and advances it by what was read. *done
// gets the count, which is short only at the end of the volume. Returns 0,
// or -1 with errno (EINVAL for unaligned requests).
int os_volume_read(os_volume *vol, void *buf, uint32_t len, uint32_t *done);

// Writes len bytes at the position (into the overlay when read-only) and
// advances it. Returns 0, or -1 with errno (EINVAL for unaligned requests,
// ENOSPC past the end).
int os_volume_write(os_volume *vol, const void *buf, uint32_t len, uint32_t *done);

// Reads len bytes at pos into buf, whatever their alignment: aligned
// requests go straight into buf, the rest through bounce (cap bytes,
// aligned to OS_VOLUME_BUFFER_ALIGN, a multiple of the block size). Returns
// 0, or -1 with errno (EIO when the volume ends first).
int os_volume_read_at(os_volume *vol, uint64_t pos, void *buf, uint64_t len, void *bounce, size_t cap);

// Whether a read of len bytes at pos that failed with errno err failed on
// the medium (worth reading around sector by sector): it lies inside the
// volume and the device did not go away (ENODEV, ENXIO). Non-zero if so.
int os_volume_read_failed_on_medium(const os_volume *vol, uint64_t pos, uint64_t len, int err);

// Writes len bytes from buf at pos, whatever their alignment: the blocks a
// request only partly covers are read through bounce, patched and written
// back. Returns 0, or -1 with errno.
int os_volume_write_at(os_volume *vol, uint64_t pos, const void *buf, uint64_t len, void *bounce, size_t cap);

// Zero-filled memory aligned to OS_VOLUME_BUFFER_ALIGN, or null; released
// with os_volume_buffer_free.
void *os_volume_buffer_alloc(size_t size);
void os_volume_buffer_free(void *buf);

#endif  // PLATFORM_VOLUME_H
