/*
 * Prepare turns the disk service's list into the card names the volume layer reads, borrowing a
 * descriptor for each device this process is refused. lent_ and known_ carry over from one run to
 * the next, so that a new list can be compared with the last one and vanished disks withdrawn.
 * Cards and Eject work from the list Prepare stored.
 */
#include "shell/card_access.h"

#include <QtGlobal>
#include <cerrno>

#include "core/printf_ex.h"
#include "platform/volume.h"

PRINTF_EX_MODULE(g_px, "app.shell.card_access");

std::string CardAccess::Advice(const std::string &device, bool service_there) {
  return service_there ? "The card in " + device +
                             " cannot be read: allow it when your desktop asks for the administrator's password, "
                             "then check again."
                       : "The card in " + device +
                             " cannot be read: ask your administrator to install the desktop's disk service "
                             "(UDisks2), which lets you read cards without being root.";
}

std::string CardAccess::Prepare() {
  if (!qEnvironmentVariableIsEmpty("MCARD_CARDS")) {
    // Cards named by the user: the service's list gives way.
    std::lock_guard<std::mutex> hold(lock_);
    // named_ is true only when the names were set by this object, so other names are not cleared
    // here.
    if (named_) os_volume_name_cards(nullptr, 0);
    named_ = false;
    return std::string();
  }
  std::vector<disk_service_card> cards;
  std::string error;
  // Asked before the lock is taken, so that Cards() need not wait for this bus call.
  const bool service = disk_service_cards(&cards, &error);
  std::lock_guard<std::mutex> hold(lock_);
  std::string advice;
  std::vector<std::string> paths;
  std::set<std::string> listed;
  for (const disk_service_card &card : cards) {
    listed.insert(card.device);
    // A device already lent is not tried again, so a later search brings no second password prompt
    // for it.
    if (lent_.count(card.device) == 0) {
      // What this process may open itself, it opens as before.
      os_volume *own = os_volume_open(card.device.c_str());
      // Saved at once, before another call can change errno.
      const int err = errno;
      if (own != nullptr) {
        os_volume_close(own);
      } else if (err == EACCES || err == EPERM) {
        std::string why;
        if (disk_service_lend(card, &why)) {
          lent_.insert(card.device);
        } else {
          PX_STAMP(g_px, PX_WARN, "card_access", "[%s] warn: CardAccess::Prepare(%s) the disk service did not open it: %s %s:%d\n",
                   card.device.c_str(), why.c_str());
          if (advice.empty()) advice = Advice(card.device, true);
        }
      }
    }
    paths.push_back(card.device);
  }
  // A disk the service no longer lists is gone: an export reading it ends
  // as removed, and its descriptor goes.
  if (service) {
    // Skipped when the service did not answer, since silence does not show that a disk went. With
    // known_ {sdb, sdc} and listed {sdc}, sdb is marked gone and its descriptor withdrawn, while
    // sdc is kept.
    for (const std::string &device : known_) {
      if (listed.count(device) != 0) continue;
      os_volume_set_gone(device.c_str(), 1);
      if (lent_.erase(device) != 0) os_volume_lend_fd(device.c_str(), -1);
    }
    // Clears the mark from a disk that came back under the same device name.
    for (const std::string &device : listed) os_volume_set_gone(device.c_str(), 0);
    known_ = listed;
  }
  cards_ = service ? cards : std::vector<disk_service_card>();
  if (service && !paths.empty()) {
    std::vector<const char *> list;
    for (const std::string &p : paths) list.push_back(p.c_str());
    os_volume_name_cards(list.data(), static_cast<int>(list.size()));
    named_ = true;
  } else if (named_) {
    os_volume_name_cards(nullptr, 0);
    named_ = false;
  }
  return advice;
}

std::vector<disk_service_card> CardAccess::Cards() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cards_;
}

bool CardAccess::Eject(std::string *error) {
  // Works on a copy, so the lock is free during the eject call.
  const std::vector<disk_service_card> cards = Cards();
  if (cards.empty()) {
    *error = "No card to eject";
    return false;
  }
  return disk_service_eject(cards.front(), error);
}

CardAccess &card_access() {
  static CardAccess instance;
  return instance;
}
