/*
 * Finds folders by testing for the start page: a candidate counts only when it holds that file,
 * and exe_dir, the last fallback, is returned without a test.
 */
#include "shell/app_files.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool holds_start_page(const std::string &dir) {
  return QFileInfo::exists(QString::fromStdString(dir + '/' + kStartPageName));
}

}  // namespace

std::string app_files_dir(const std::string &exe_dir) {
  const std::string installed =
      QDir::cleanPath(QString::fromStdString(exe_dir + '/' + ORVALE_FILES_FROM_BIN)).toStdString();
  return holds_start_page(installed) ? installed : exe_dir;
}

std::string start_pages_dir(const std::string &cwd, const std::string &exe_dir) {
  return holds_start_page(cwd) ? cwd : app_files_dir(exe_dir);
}
