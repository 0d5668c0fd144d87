// Internal to the disk service: the receiver of its signals.
#ifndef SHELL_DISK_WATCHER_H
#define SHELL_DISK_WATCHER_H

#include <QObject>
#include <functional>

class DiskWatcher : public QObject {
  Q_OBJECT
 public:
  DiskWatcher(QObject *parent, std::function<void()> changed) : QObject(parent), changed_(std::move(changed)) {}

 public slots:
  void Changed() {
    if (changed_) changed_();
  }

 private:
  std::function<void()> changed_;
};

#endif  // SHELL_DISK_WATCHER_H
