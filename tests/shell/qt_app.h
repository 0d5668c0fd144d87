// One Qt application object for a test process, on the offscreen platform
// unless another is asked for, with settings apart from the user's.
#ifndef TESTS_SHELL_QT_APP_H
#define TESTS_SHELL_QT_APP_H

#include <stdlib.h>

#include <QApplication>

#include "tests/support/temp_dir.h"

namespace test_support {

inline QApplication *qt_app() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char *argv[] = {name, nullptr};
  if (QApplication *app = qobject_cast<QApplication *>(QCoreApplication::instance())) return app;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The program's settings (and those of the programs it starts), apart
  // from the user's and from other test processes running beside it.
  static test_support::temp_dir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  static test_support::temp_dir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  return new QApplication(argc, argv);
}

}  // namespace test_support

#endif  // TESTS_SHELL_QT_APP_H
