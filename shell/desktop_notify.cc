/*
 * Sends one Notify call on the session bus, and gives up with a warning in the log when the bus is
 * not connected.
 */
#include "shell/desktop_notify.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "app.shell.desktop_notify");

bool desktop_notify(const std::string &summary, const std::string &body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    PX_STAMP(g_px, PX_WARN, "desktop_notify", "[%s] warn: desktop_notify(%s) no session bus; not shown %s:%d\n",
             summary.c_str());
    return false;
  }
  QDBusMessage notify =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  // Order and types must match the Notify signature: 0u replaces no earlier notification and has
  // to be unsigned, and -1 leaves the display time to the notification service.
  notify << QStringLiteral("orvale") << 0u << QString() << QString::fromStdString(summary) << QString::fromStdString(body)
         << QStringList() << QVariantMap() << -1;
  // True means the message was queued, not that it was shown.
  return bus.send(notify);
}
