#include "shell/folder_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QSettings>

namespace {
std::function<bool(std::string *)> &replaced() {
  static std::function<bool(std::string *)> picker;
  return picker;
}
}  // namespace

bool folder_picker_show(std::string *path, bool remember) {
  if (replaced()) return replaced()(path);
  // Starts where the user picked last (kept per user), else at home, never
  // in whatever directory the program runs from.
  QSettings settings;
  QString start = settings.value(QStringLiteral("Export/LastFolder")).toString();
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), start, QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  if (remember) settings.setValue(QStringLiteral("Export/LastFolder"), chosen);
  *path = chosen.toStdString();
  return true;
}

void folder_picker_replace(std::function<bool(std::string *)> picker) { replaced() = std::move(picker); }
