/*
 * Bounds the preview store by walking two folder levels: process folders, then the preview folders
 * inside them. The sweep deletes the folders of ended processes, measures the previews in the
 * others, and deletes whole previews only when their sum is over the cap. No index is kept: sizes
 * and ages are read from the file system on each sweep.
 */
#include "browser/preview_store.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <algorithm>
#include <vector>

#include "browser/app_places.h"
#include "core/printf_ex.h"
#include "platform/fs.h"

PRINTF_EX_MODULE(g_px, "unknown");

namespace {

// The process id a store folder is named after; 0 for any other name.
int folder_pid(const QString &name) {
  // A name "4711-Ab12Cd" gives 4711. A name without a dash (-1), with a leading dash (0), or with
  // text before the dash that is no number or overflows an int gives 0, and the sweep skips that
  // folder.
  const int dash = name.indexOf('-');
  bool ok = false;
  const int pid = dash > 0 ? name.left(dash).toInt(&ok) : 0;
  return ok && pid > 0 ? pid : 0;
}

void remove_folder(const QString &path, const char *why) {
  if (!QDir(path).removeRecursively())
    PX_STAMP(g_px, PX_WARN, "preview_store", "[%s] warn: preview_store_sweep() could not remove [%s] (%s). %s:%d\n",
             path.toStdString().c_str(), why);
}

struct preview {
  QString path;
  uint64_t bytes = 0;
  QDateTime newest;  // its newest file's time
};

preview measure(const QString &path) {
  preview p{path, 0, QDateTime()};
  QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo file(it.next());
    p.bytes += static_cast<uint64_t>(file.size());
    if (!p.newest.isValid() || p.newest < file.lastModified()) p.newest = file.lastModified();
  }
  if (!p.newest.isValid()) p.newest = QFileInfo(path).lastModified();  // nothing written yet
  return p;
}

}  // namespace

QString preview_store_root() { return app_cache_dir() + QStringLiteral("/previews"); }

QString preview_store_template(const QString &root) {
  return root + '/' + QString::number(os_process_id()) + QStringLiteral("-XXXXXX");
}

void preview_store_sweep(const QString &root, uint64_t cap_bytes, const QString &keep) {
  std::vector<preview> previews;
  uint64_t total = 0;
  const QDir::Filters folders = QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks;
  for (const QFileInfo &process : QDir(root).entryInfoList(folders)) {
    const int pid = folder_pid(process.fileName());
    if (pid == 0) continue;
    if (pid != os_process_id() && !os_process_alive(pid)) {
      remove_folder(process.filePath(), "its process is gone");
      continue;
    }
    for (const QFileInfo &one : QDir(process.filePath()).entryInfoList(folders)) {
      previews.push_back(measure(one.filePath()));
      total += previews.back().bytes;
    }
  }
  // With a cap of 10 and previews of 6, 5 and 4, oldest first, the sum is 15; taking the 6 leaves
  // 9 and the loop stops.
  if (total <= cap_bytes) return;
  std::sort(previews.begin(), previews.end(), [](const preview &a, const preview &b) { return a.newest < b.newest; });
  // Both paths are cleaned before comparing, so a trailing or doubled slash in keep cannot hide
  // the match. The kept preview still counts in total, so the others may all go to make room for
  // it.
  const QString kept = QDir::cleanPath(keep);
  for (const preview &p : previews) {
    if (total <= cap_bytes) break;
    if (!keep.isEmpty() && QDir::cleanPath(p.path) == kept) continue;
    remove_folder(p.path, "over the previews' size cap");
    total -= p.bytes;
  }
}
