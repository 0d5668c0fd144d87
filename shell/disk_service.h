// The desktop's disk service (UDisks2 on the system bus): the removable
// disks it knows, a descriptor of one opened by the service for a user who
// may not open the device (the service asks for the administrator's
// password once), eject, and word of disks that come and go.
//
// Only these parts of its interface are used, so that other
// implementations (and tests) can stand in: ObjectManager GetManagedObjects,
// InterfacesAdded, InterfacesRemoved; Block properties Device,
// PreferredDevice, Size, Drive, HintSystem, ReadOnly; Drive properties
// Removable, MediaRemovable, MediaAvailable, Ejectable, CanPowerOff, Vendor,
// Model; methods Block.OpenDevice, Drive.Eject, Drive.PowerOff.
//
// Calls block; any thread may make them.
#ifndef SHELL_DISK_SERVICE_H
#define SHELL_DISK_SERVICE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QObject;

// A block device of a removable, non-system drive.
struct disk_service_card {
  std::string object;  // the Block object's path
  std::string device;  // its Device, e.g. /dev/sdb
  std::string preferred_device;
  uint64_t size = 0;
  bool read_only = false;
  std::string drive;  // the Drive object's path
  bool media_available = false;
  bool ejectable = false;
  bool can_power_off = false;
  std::string vendor;
  std::string model;
};

// Lists the removable, non-system block devices. False with *error when
// no disk service answers on the system bus.
bool disk_service_cards(std::vector<disk_service_card> *cards, std::string *error);

// Opens the card's device through the service, for reading and writing
// (reading only when the device is read-only), allowing the service to ask
// for the administrator's password, and lends the descriptor to the volume
// layer for card.device (os_volume_lend_fd). False with *error.
bool disk_service_lend(const disk_service_card &card, std::string *error);

// Powers the card's drive off where it can be, else ejects its medium.
bool disk_service_eject(const disk_service_card &card, std::string *error);

// Calls changed (on context's thread) whenever the service reports disks
// added or removed, for as long as context lives. False when no bus is
// there to listen on.
bool disk_service_watch(QObject *context, std::function<void()> changed);

#endif  // SHELL_DISK_SERVICE_H
