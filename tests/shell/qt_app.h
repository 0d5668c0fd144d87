// One Qt application object for a test process, on the offscreen platform
// unless another is asked for, with settings apart from the user's.
#ifndef TESTS_SHELL_QT_APP_H
#define TESTS_SHELL_QT_APP_H

#include <stdlib.h>

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include "shell/tessel_app.h"

namespace test_support {

inline QApplication *qt_app() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char *argv[] = {name, nullptr};
  if (QApplication *app = qobject_cast<QApplication *>(QCoreApplication::instance())) return app;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto *app = new QApplication(argc, argv);
  // The program's settings, apart from the user's and fresh for each run.
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName(QString::fromLatin1(CTesselApp::kCompany));
  QCoreApplication::setApplicationName(QString::fromLatin1(CTesselApp::kAppName));
  QSettings().clear();
  return app;
}

}  // namespace test_support

#endif  // TESTS_SHELL_QT_APP_H
