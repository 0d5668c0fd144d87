// One Qt application object for a test process, on the offscreen platform
// unless another is asked for, with settings apart from the user's.
#ifndef TESTS_SHELL_QT_APP_H
#define TESTS_SHELL_QT_APP_H

#include <stdlib.h>

#include <QApplication>
#include <QStandardPaths>

namespace test_support {

inline QApplication *qt_app() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char *argv[] = {name, nullptr};
  if (QApplication *app = qobject_cast<QApplication *>(QCoreApplication::instance())) return app;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QStandardPaths::setTestModeEnabled(true);  // settings of their own, not the user's
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return new QApplication(argc, argv);
}

}  // namespace test_support

#endif  // TESTS_SHELL_QT_APP_H
