/*
 * Brings the program up around one Qt event loop and takes it down again. Run builds the
 * QApplication and the application object, and InitInstance then lets cef_execute_process claim
 * the process if it is a browser helper. Only the main process goes on to the root check, the
 * settings take-over, the preview sweep, cef_initialize and the main window, in that order. A
 * start that ends early leaves its code in exit_code_, and ExitInstance runs on both paths.
 */
#include "shell/tessel_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>

#include "browser/app_places.h"
#include "browser/page_bridge.h"
#include "browser/preview_store.h"
#include "browser/simple_app.h"
#include "core/printf_ex.h"
#include "shell/app_files.h"
#include "shell/card_access.h"
#include "shell/disk_service.h"
#include "shell/locale_choice.h"
#include "shell/main_frame.h"
#include "shell/skin_image_cache.h"

PRINTF_EX_MODULE(g_px, "app.shell.tessel_app");

// Qt requires Q_INIT_RESOURCE to be used outside any namespace, so this function is static instead
// of joining the namespace below.
static void init_shell_resources() { Q_INIT_RESOURCE(shell); }

namespace {

// Per stage: after the current file, then at once.
constexpr uint32_t kExportStopWaitMs = 30000;

// The product web site's host, where the about page lives; none unless
// configured (the program then shows its own about page).
std::string about_host() {
  // A default QSettings finds its file through the organisation and application names, so this
  // works only after InitInstance has set them. A missing key gives an empty string.
  QSettings profile;
  return profile.value(QStringLiteral("Settings/ProductHost")).toString().trimmed().toStdString();
}

}  // namespace

CTesselApp::CTesselApp(int argc, char **argv) : args_{argc, argv} {
  // Only the exact switch counts; "--no-sandbox=1" leaves the sandbox on.
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && strcmp(argv[i], kNoSandboxSwitch) == 0) no_sandbox_ = true;
}

bool CTesselApp::MayStart(bool as_root, bool no_sandbox) { return !as_root || no_sandbox; }

cef_settings_t CTesselApp::RuntimeSettings(const std::string &locale, bool no_sandbox) {
  cef_settings_t settings{};
  settings.no_sandbox = no_sandbox ? 1 : 0;
  // The browser runs its message loop on a thread of its own, so qt.exec() can block the main
  // thread without pumping browser work.
  settings.multi_threaded_message_loop = 1;
  settings.windowless_rendering_enabled = 1;
  settings.storage_path = (app_data_dir() + QStringLiteral("/browser")).toStdString();
  settings.cache_path = (app_cache_dir() + QStringLiteral("/browser")).toStdString();
  settings.locale = locale;
  settings.background_color = 0x02FFFFFF;
  return settings;
}

bool CTesselApp::InitInstance() {
  // Both names come first because every default QSettings below derives its file from them.
  QCoreApplication::setOrganizationName(QString::fromLatin1(kAppOrganization));
  QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
  init_shell_resources();

  CSkinImageCache::Create()->SetSkinDirectory(skin_directory_of(QCoreApplication::applicationFilePath().toStdString()));

  const std::string pages =
      start_pages_dir(QDir::currentPath().toStdString(), QCoreApplication::applicationDirPath().toStdString());
  auto app = std::make_shared<SimpleApp>(pages);
  const int sub_process = cef_execute_process(args_, app);
  // The browser runtime starts this same program again for its helper processes. In a helper the
  // call returns the exit code, 0 or more, once the helper's work is done; in the main process it
  // returns -1 at once.
  if (sub_process >= 0) {
    exit_code_ = sub_process;
    return false;
  }

  const std::string locale = browser_locale_name(system_language_id(QLocale::system().name().toStdString()));
  // A browser that shows pages which may load anything never runs as root
  // with its sandbox off by accident; the card comes through the desktop's
  // disk service, so a desktop user needs no root.
  const bool as_root = geteuid() == 0;
  if (!MayStart(as_root, no_sandbox_)) {
    PX_STAMP(g_px, PX_ERR, "tessel_app", "[%s] err: CTesselApp::InitInstance() refused to run as root without %s. %s:%d\r\n",
             kNoSandboxSwitch);
    fprintf(stderr, "%s\n", kRootRefusal);
    exit_code_ = 1;
    return false;
  }
  if (no_sandbox_)
    PX_STAMP(g_px, PX_WARN, "tessel_app", "[%s] warn: CTesselApp::InitInstance() started with %s%s: browser sandbox off. %s:%d\r\n",
             kNoSandboxSwitch, as_root ? " as root" : "");
  // Comes before about_host() reads the settings, so a host kept under the old organisation is
  // already found on the first start.
  TakeOverSettings(QString::fromLatin1(kOldOrganization));
  preview_store_sweep(preview_store_root(), kPreviewCapBytes, QString());
  cef_initialize(args_, RuntimeSettings(locale, no_sandbox_), app);

  main_frame_ = new CMainFrame(about_host(), pages);
  main_frame_->ShowMaximizedOnScreen();
  // Cards that come and go: the page hears of it, and an export of a card
  // that went ends as removed.
  disk_service_watch(main_frame_, []() {
    card_access().Prepare();
    CefRefPtr<SimpleHandler> handler = CMainFrame::Handler();
    // A card can change before the browser exists; then there is no page to tell.
    CefRefPtr<CefBrowser> browser = handler ? handler->GetBrowser() : nullptr;
    if (browser) browser->GetMainFrame()->ExecuteJavaScript("window.dispatchEvent(new Event('cardchange'));");
  });
  return true;
}

void CTesselApp::TakeOverSettings(const QString &old_organization) {
  QSettings settings;
  if (QFileInfo::exists(settings.fileName())) return;
  const QSettings old(old_organization, QCoreApplication::applicationName());
  if (!QFileInfo::exists(old.fileName())) return;
  // allKeys() gives full paths such as "Settings/ProductHost", so values inside groups are copied
  // too.
  for (const QString &key : old.allKeys()) settings.setValue(key, old.value(key));
  // QSettings writes lazily; without sync() the status below would not yet show a failed write.
  settings.sync();
  if (settings.status() != QSettings::NoError) {
    PX_STAMP(g_px, PX_ERR, "tessel_app", "[%s] err: CTesselApp::TakeOverSettings() failed when writing [%s]. %s:%d\r\n",
             settings.fileName().toStdString().c_str());
    return;
  }
  PX_STAMP(g_px, PX_TAG, "tessel_app", "[%s] info: CTesselApp::TakeOverSettings() took over [%s] into [%s]. %s:%d\r\n",
           old.fileName().toStdString().c_str(), settings.fileName().toStdString().c_str());
}

int CTesselApp::ExitInstance(int result) {
  if (!page_bridge_shutdown(kExportStopWaitMs))
    PX_STAMP(g_px, PX_WARN, "tessel_app", "[%s] warn: CTesselApp::ExitInstance() export still running at exit. %s:%d\r\n");
  // Pairs with Create() in InitInstance, which runs before each of its early returns.
  CSkinImageCache::Destroy();
  return result;
}

int CTesselApp::Run(int argc, char **argv) {
  // Qt honours this attribute only when it is set before the QApplication is built.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qt(argc, argv);
  CTesselApp app(argc, argv);
  if (!app.InitInstance()) return app.ExitInstance(app.ExitCode());
  return app.ExitInstance(qt.exec());
}
