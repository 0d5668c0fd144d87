// Which cards the engine's search may read, and how, for a desktop user who
// may not open the card reader's device:
//   - cards named explicitly (MCARD_CARDS) are read as named;
//   - else, when the desktop's disk service answers, its removable,
//     non-system disks are the cards; each that this process cannot open
//     itself is opened by the service (the administrator's password, once)
//     and its descriptor kept lent to the volume layer until the service
//     stops listing the disk;
//   - else the drives are scanned as before.
// One object per process (card_access()); safe for concurrent use.
#ifndef SHELL_CARD_ACCESS_H
#define SHELL_CARD_ACCESS_H

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/disk_service.h"

class CardAccess {
 public:
  // Run before each search, and when the service reports disks added or
  // removed: a disk it no longer lists is said to be gone (platform/
  // volume.h), so that an export reading it ends as removed. Returns "" or
  // one sentence telling the user what to do about a card that could be
  // opened neither way.
  std::string Prepare();

  // The cards the disk service listed at the last Prepare.
  std::vector<disk_service_card> Cards() const;

  // Ejects the first card listed (powers its drive off where it can).
  // False with *error.
  bool Eject(std::string *error);

  // The sentence for a card reader's device this user cannot open.
  static std::string Advice(const std::string &device, bool service_there);

 private:
  mutable std::mutex lock_;
  std::set<std::string> lent_;   // devices whose descriptor is lent
  std::set<std::string> known_;  // devices the service listed last
  bool named_ = false;          // the service's cards are named as the cards
  std::vector<disk_service_card> cards_;
};

CardAccess &card_access();

#endif  // SHELL_CARD_ACCESS_H
