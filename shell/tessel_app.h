// The application: start-up of the browser runtime and the main window, and
// shutdown. Run() is the whole program; InitInstance and ExitInstance are
// its two halves around the event loop.
#ifndef SHELL_TESSEL_APP_H
#define SHELL_TESSEL_APP_H

#include <memory>
#include <string>

#include "browser/cef_runtime.h"

class CMainFrame;
class SimpleApp;

class CTesselApp {
 public:
  static constexpr const char *kCompany = "Local AppWizard-Generated Applications";
  static constexpr const char *kAppName = "orvale";

  CTesselApp(int argc, char **argv);

  // Sets up a Qt application, runs start-up, the event loop and shutdown.
  static int Run(int argc, char **argv);

  // Start-up; false ends the process (with ExitCode()).
  bool InitInstance();
  int ExitInstance(int result);
  int ExitCode() const { return exit_code_; }
  CMainFrame *MainFrame() const { return main_frame_; }

  // The browser runtime's settings for this process.
  static cef_settings_t RuntimeSettings(const std::string &locale, bool as_root);

 private:
  cef_main_args_t args_;
  int exit_code_ = 0;
  CMainFrame *main_frame_ = nullptr;
};

#endif  // SHELL_TESSEL_APP_H
