// Internal to the POSIX volume layer: what volume I/O takes from drive
// discovery's settings.
#ifndef PLATFORM_POSIX_VOLUME_SHARED_H
#define PLATFORM_POSIX_VOLUME_SHARED_H

#include <cstdint>
#include <string>

struct volume_open_settings {
  bool read_only;             // os_volume_set_read_only in effect
  uint32_t image_block_size;  // os_volume_set_image_block_size
};

// A consistent copy of the settings.
volume_open_settings volume__open_settings();

// Says once per path on stderr that the volume is opened read-only because
// it cannot be written.
void volume__announce_read_only(const std::string &path);

#endif  // PLATFORM_POSIX_VOLUME_SHARED_H
