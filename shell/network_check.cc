/*
 * Asks Qt's network backend first and walks the interface list when that gives no verdict, so an
 * answer comes even where no backend loads.
 */
#include "shell/network_check.h"

#include <QNetworkInformation>
#include <QNetworkInterface>

bool IsNetworkAlive() {
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    const auto reach = QNetworkInformation::instance()->reachability();
    // Unknown is neither up nor down, so it falls through to the interface walk.
    if (reach != QNetworkInformation::Reachability::Unknown) return reach != QNetworkInformation::Reachability::Disconnected;
  }
  for (const QNetworkInterface &nic : QNetworkInterface::allInterfaces()) {
    const auto flags = nic.flags();
    if ((flags & QNetworkInterface::IsLoopBack) || !(flags & QNetworkInterface::IsUp) ||
        !(flags & QNetworkInterface::IsRunning))
      continue;
    if (!nic.addressEntries().isEmpty()) return true;
  }
  return false;
}
