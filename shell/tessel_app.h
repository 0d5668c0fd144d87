// The application: start-up of the browser runtime and the main window, and
// shutdown. Run() is the whole program; InitInstance and ExitInstance are
// its two halves around the event loop.
#ifndef SHELL_TESSEL_APP_H
#define SHELL_TESSEL_APP_H

#include <memory>
#include <string>

#include <QString>

#include "browser/cef_runtime.h"

class CMainFrame;
class SimpleApp;

class CTesselApp {
 public:
  // The organisation name settings were kept under before they were named
  // after the program; taken over once (TakeOverSettings).
  static constexpr const char *kOldOrganization = "Local AppWizard-Generated Applications";
  // Turns the browser's sandbox off; the only way to start as root (for
  // containers and CI).
  static constexpr const char *kNoSandboxSwitch = "--no-sandbox";
  static constexpr const char *kRootRefusal =
      "orvale does not run as root: the camera card comes through the desktop's disk service, so start it as your "
      "own user (containers may start it with --no-sandbox, which turns the browser's sandbox off).";

  CTesselApp(int argc, char **argv);

  // Sets up a Qt application, runs start-up, the event loop and shutdown.
  static int Run(int argc, char **argv);

  // Start-up; false ends the process (with ExitCode()).
  bool InitInstance();
  int ExitInstance(int result);
  int ExitCode() const { return exit_code_; }
  CMainFrame *MainFrame() const { return main_frame_; }

  // Whether the browser process starts: as root only with --no-sandbox.
  static bool MayStart(bool as_root, bool no_sandbox);
  // When this application's settings file does not exist yet, copies every
  // value of the same application's settings under old_organization into
  // it; the old file stays as it is.
  static void TakeOverSettings(const QString &old_organization);
  // The browser runtime's settings for this process.
  static cef_settings_t RuntimeSettings(const std::string &locale, bool no_sandbox);

 private:
  cef_main_args_t args_;
  int exit_code_ = 0;
  bool no_sandbox_ = false;  // started with kNoSandboxSwitch
  CMainFrame *main_frame_ = nullptr;
};

#endif  // SHELL_TESSEL_APP_H
