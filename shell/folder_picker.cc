#include "shell/folder_picker.h"

#include <QFileDialog>

namespace {
std::function<bool(std::string *)> &replaced() {
  static std::function<bool(std::string *)> picker;
  return picker;
}
}  // namespace

bool folder_picker_show(std::string *path) {
  if (replaced()) return replaced()(path);
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString(), QString(), QFileDialog::ShowDirsOnly);
  if (chosen.isEmpty()) return false;
  *path = chosen.toStdString();
  return true;
}

void folder_picker_replace(std::function<bool(std::string *)> picker) { replaced() = std::move(picker); }
