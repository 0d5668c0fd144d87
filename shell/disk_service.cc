/*
 * Talks to UDisks2 over the system bus with blocking calls that share one helper, which turns a
 * failed reply into an error text and a log line. Listing reads the whole object tree in a single
 * reply and joins each block device to its drive. The object paths stored in a card then address
 * the later calls: lending goes to the block object, ejecting to the drive. Watching only reports
 * that something changed; the caller has to list again to learn what.
 */
#include "shell/disk_service.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QMap>
#include <QObject>
#include <QVariantMap>
#include <mutex>

#include "core/printf_ex.h"
#include "platform/volume.h"
#include "shell/disk_watcher.h"

PRINTF_EX_MODULE(g_px, "app.shell.disk_service");

using disk_interfaces = QMap<QString, QVariantMap>;
using disk_objects = QMap<QDBusObjectPath, disk_interfaces>;
Q_DECLARE_METATYPE(disk_interfaces)
Q_DECLARE_METATYPE(disk_objects)

namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kRoot = QStringLiteral("/org/freedesktop/UDisks2");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kDrive = QStringLiteral("org.freedesktop.UDisks2.Drive");
constexpr int kListTimeoutMs = 10000;
// The service may ask for the administrator's password first.
constexpr int kOpenTimeoutMs = 5 * 60 * 1000;
constexpr int kEjectTimeoutMs = 60000;

// Makes the nested map types known to Qt's D-Bus marshalling. call_once keeps this to a single run
// even when several threads make their first call together.
void register_types() {
  static std::once_flag once;
  std::call_once(once, []() {
    qDBusRegisterMetaType<disk_interfaces>();
    qDBusRegisterMetaType<disk_objects>();
  });
}

// A device path property (ay, zero-terminated).
std::string device_text(const QVariant &value) {
  // The nine bytes of "/dev/sdb" with its ending zero become eight characters; without the cut the
  // zero would stay in the string and the name would not compare equal to a plain one.
  QByteArray bytes = value.toByteArray();
  const int end = bytes.indexOf('\0');
  if (end >= 0) bytes.truncate(end);
  return bytes.toStdString();
}

// The reply, or false with *error naming what failed.
bool call(QDBusMessage message, int timeout_ms, QDBusMessage *reply, std::string *error) {
  *reply = QDBusConnection::systemBus().call(message, QDBus::Block, timeout_ms);
  // A timeout or an absent service also comes back as a message, of an error type, so this one
  // test covers those failures too.
  if (reply->type() == QDBusMessage::ReplyMessage) return true;
  *error = (message.member() + QStringLiteral(": ") + reply->errorName() + QStringLiteral(" ") + reply->errorMessage())
               .toStdString();
  PX_STAMP(g_px, PX_ERR, "disk_service", "[%s] err: disk_service(%s) failed when calling the disk service: %s %s:%d\n",
           message.path().toStdString().c_str(), error->c_str());
  return false;
}

}  // namespace

bool disk_service_cards(std::vector<disk_service_card> *cards, std::string *error) {
  cards->clear();
  register_types();
  QDBusMessage reply;
  // The reply holds every object with its interfaces and properties, so drives are looked up in
  // the same map and no further calls are needed.
  if (!call(QDBusMessage::createMethodCall(kService, kRoot, kObjectManager, QStringLiteral("GetManagedObjects")),
            kListTimeoutMs, &reply, error))
    return false;
  disk_objects objects;
  if (reply.arguments().isEmpty()) {
    *error = "GetManagedObjects: no answer";
    return false;
  }
  // Qt hands over a nested container still packed in a QDBusArgument; the stream operator unpacks
  // it.
  reply.arguments().at(0).value<QDBusArgument>() >> objects;
  // QMap iterates in key order, so the cards come out sorted by object path, and that order
  // decides which one CardAccess::Eject takes as the first.
  for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
    const auto block_it = it.value().find(kBlock);
    if (block_it == it.value().end()) continue;
    const QVariantMap &block = block_it.value();
    const QDBusObjectPath drive_path = block.value(QStringLiteral("Drive")).value<QDBusObjectPath>();
    const auto drive_object = objects.find(drive_path);
    // A block device with no drive behind it, such as a loop device, has a Drive path that matches
    // no drive object and is passed over.
    if (drive_object == objects.end() || !drive_object.value().contains(kDrive)) continue;
    const QVariantMap drive = drive_object.value().value(kDrive);
    // Either flag is enough: the drive itself may be unpluggable, or a fixed reader may take
    // removable media.
    const bool removable =
        drive.value(QStringLiteral("Removable")).toBool() || drive.value(QStringLiteral("MediaRemovable")).toBool();
    if (!removable || block.value(QStringLiteral("HintSystem")).toBool()) continue;
    // A property the service leaves out reads as false, zero or empty text. A reader without a
    // medium is still listed, with media_available false.
    disk_service_card card;
    card.object = it.key().path().toStdString();
    card.device = device_text(block.value(QStringLiteral("Device")));
    card.preferred_device = device_text(block.value(QStringLiteral("PreferredDevice")));
    card.size = block.value(QStringLiteral("Size")).toULongLong();
    card.read_only = block.value(QStringLiteral("ReadOnly")).toBool();
    card.drive = drive_path.path().toStdString();
    card.media_available = drive.value(QStringLiteral("MediaAvailable")).toBool();
    card.ejectable = drive.value(QStringLiteral("Ejectable")).toBool();
    card.can_power_off = drive.value(QStringLiteral("CanPowerOff")).toBool();
    card.vendor = drive.value(QStringLiteral("Vendor")).toString().toStdString();
    card.model = drive.value(QStringLiteral("Model")).toString().toStdString();
    // The device path is the key for lending and naming, so an entry without one is of no use.
    if (!card.device.empty()) cards->push_back(card);
  }
  return true;
}

bool disk_service_lend(const disk_service_card &card, std::string *error) {
  register_types();
  QDBusMessage open = QDBusMessage::createMethodCall(kService, QString::fromStdString(card.object), kBlock,
                                                     QStringLiteral("OpenDevice"));
  open << QString::fromLatin1(card.read_only ? "r" : "rw") << QVariantMap();
  // Without this flag the service may not prompt, and a call that needs a password would simply be
  // refused.
  open.setInteractiveAuthorizationAllowed(true);
  QDBusMessage reply;
  if (!call(open, kOpenTimeoutMs, &reply, error)) return false;
  // This object and the reply own the descriptor and close it when the function ends, so the
  // number passed to os_volume_lend_fd is good only until then.
  const QDBusUnixFileDescriptor fd =
      reply.arguments().isEmpty() ? QDBusUnixFileDescriptor() : reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
  if (!fd.isValid()) {
    *error = "OpenDevice: no descriptor in the answer";
    PX_STAMP(g_px, PX_ERR, "disk_service", "[%s] err: disk_service_lend(%s) %s %s:%d\n", card.device.c_str(), error->c_str());
    return false;
  }
  if (os_volume_lend_fd(card.device.c_str(), fd.fileDescriptor()) != 0) {
    *error = "cannot keep the descriptor";
    PX_STAMP(g_px, PX_ERR, "disk_service", "[%s] err: disk_service_lend(%s) failed when os_volume_lend_fd() %s:%d\n",
             card.device.c_str());
    return false;
  }
  return true;
}

bool disk_service_eject(const disk_service_card &card, std::string *error) {
  // Both methods belong to the drive object, not the block object, and both take one options map,
  // left empty here. A lent descriptor is not touched: CardAccess::Prepare withdraws it once the
  // disk is no longer listed.
  QDBusMessage eject = QDBusMessage::createMethodCall(kService, QString::fromStdString(card.drive), kDrive,
                                                      QLatin1String(card.can_power_off ? "PowerOff" : "Eject"));
  eject << QVariantMap();
  eject.setInteractiveAuthorizationAllowed(true);
  QDBusMessage reply;
  return call(eject, kEjectTimeoutMs, &reply, error);
}

bool disk_service_watch(QObject *context, std::function<void()> changed) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  // QDBusConnection::connect needs a receiver with a named slot, which a plain std::function is
  // not. As a child of context the watcher is deleted with it, and that ends both subscriptions.
  auto *watcher = new DiskWatcher(context, std::move(changed));
  const bool added = bus.connect(kService, kRoot, kObjectManager, QStringLiteral("InterfacesAdded"), watcher,
                                 SLOT(Changed()));
  const bool removed = bus.connect(kService, kRoot, kObjectManager, QStringLiteral("InterfacesRemoved"), watcher,
                                   SLOT(Changed()));
  // Both signals are needed: with only one of them, either arrivals or departures would go
  // unnoticed.
  return added && removed;
}
