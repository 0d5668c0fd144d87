/*
 * Sends one ShowFolders call and waits up to ten seconds for the reply, because only a reply tells
 * whether the folder was taken.
 */
#include "shell/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QUrl>

#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "app.shell.file_manager");

namespace {
// A file manager that is not running yet is started for the call.
constexpr int kCallTimeoutMs = 10000;
}  // namespace

bool file_manager_show_folder(const std::string &folder) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage show = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
  // The method takes a list of URIs and a startup id, empty here. "/home/a b" has to become a file
  // URL first, which is why the path must be absolute.
  show << QStringList{QUrl::fromLocalFile(QString::fromStdString(folder)).toString()} << QString();
  const QDBusMessage reply = bus.call(show, QDBus::Block, kCallTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  PX_STAMP(g_px, PX_WARN, "file_manager", "[%s] warn: file_manager_show_folder(%s) failed: %s %s:%d\n", folder.c_str(),
           reply.errorMessage().toStdString().c_str());
  return false;
}
