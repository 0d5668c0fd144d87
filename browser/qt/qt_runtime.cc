/*
 * Starts and stops the Qt WebEngine runtime behind the cef_* functions. cef_initialize needs an
 * existing application object; it stores settings and app in the shared qt_runtime state, makes
 * the profile, and attaches the bridge script and the download handler to it. Browsers can be
 * created only between a successful cef_initialize and cef_shutdown, which closes those still open
 * before it deletes the profile. Work for later goes through cef_post_task to the application's
 * event loop.
 */
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <vector>

#include "browser/cef_runtime.h"
#include "browser/qt/qt_browser.h"
#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "app.browser.runtime");

// Q_INIT_RESOURCE must not be used inside a namespace, so this wrapper stands outside the unnamed
// one below.
static void init_browser_resources() { Q_INIT_RESOURCE(browser_qt); }

namespace {

class QtDownloadItem : public CefDownloadItem {
 public:
  explicit QtDownloadItem(const QWebEngineDownloadRequest &request) : request_(request) {}
  std::string GetURL() const override { return request_.url().toString().toStdString(); }
  std::string GetSuggestedFileName() const override { return request_.suggestedFileName().toStdString(); }

 private:
  // A reference, so the item is valid only during on_download's call to the client.
  const QWebEngineDownloadRequest &request_;
};

class QtDownloadCallback : public CefBeforeDownloadCallback {
 public:
  QtDownloadCallback(QWebEngineDownloadRequest *request, QWidget *owner) : request_(request), owner_(owner) {}
  // Must be called before OnBeforeDownload returns: on_download then reads accepted() and cancels
  // the request if it is false. A relative path is taken below the request's download folder, an
  // absolute one as it is.
  void Continue(const std::string &download_path, bool show_dialog) override {
    QFileInfo target(QDir(request_->downloadDirectory()), QString::fromStdString(download_path));
    QString chosen = target.absoluteFilePath();
    if (show_dialog) chosen = QFileDialog::getSaveFileName(owner_, QString(), chosen);
    // An empty name means that the user dismissed the dialog; accepted_ stays false and the
    // download is cancelled.
    if (chosen.isEmpty()) return;
    QFileInfo file(chosen);
    // Folder and name have to be set before accept(), as Qt does not let them change afterwards.
    request_->setDownloadDirectory(file.absolutePath());
    request_->setDownloadFileName(file.fileName());
    request_->accept();
    accepted_ = true;
  }
  bool accepted() const { return accepted_; }

 private:
  QWebEngineDownloadRequest *request_;
  QWidget *owner_;
  bool accepted_ = false;
};

void on_download(QWebEngineDownloadRequest *request) {
  std::shared_ptr<QtBrowser> browser;
  // The request knows just its page, so the browser is found by comparing pages. Without a match,
  // or without a download handler, the download is cancelled.
  for (const auto &entry : qt_runtime_state().browsers)
    if (entry.second->page() == request->page()) browser = entry.second;
  auto handler = browser && browser->client() ? browser->client()->GetDownloadHandler() : nullptr;
  if (!handler) {
    request->cancel();
    return;
  }
  QtDownloadItem item(*request);
  QtDownloadCallback callback(request, browser->view());
  handler->OnBeforeDownload(browser, item, item.GetSuggestedFileName(), callback);
  if (!callback.accepted()) request->cancel();
}

void install_bridge_script(QWebEngineProfile *profile) {
  init_browser_resources();
  QFile file(QStringLiteral(":/browser/bridge.js"));
  // On failure bridge_key stays empty, and CreateContext then refuses every request; pages still
  // load, but without the page functions.
  if (!file.open(QIODevice::ReadOnly)) {
    PX_STAMP(g_px, PX_ERR, "qt_runtime", "[%s] err: cef_initialize() failed when loading the page bridge script. %s:%d\r\n");
    return;
  }
  QWebEngineScript script;
  script.setName(QStringLiteral("orvale-bridge"));
  // Running at document creation puts the bridge in place before the page's own scripts, and the
  // main world lets those scripts see what it defines.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(true);
  // A new key each run: only the script knows it, not the pages.
  const std::string key = qt_random_token();
  qt_runtime_state().bridge_key = key;
  QString source = QString::fromUtf8(file.readAll());
  script.setSourceCode(source.replace(QLatin1String("@BRIDGE_KEY@"), QString::fromStdString(key)));
  profile->scripts()->insert(script);
}

// Keeps flags already in the environment: "--a" followed by "--lang=de" becomes "--a --lang=de".
// The engine reads the variable when it starts, so this has to come before the profile is made.
void append_chromium_flag(const QByteArray &flag) {
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.isEmpty()) flags += ' ';
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + flag);
}

}  // namespace

// -1 tells the caller that this is the main process and that it should go on starting up; Qt
// WebEngine launches its helper processes itself.
int cef_execute_process(const cef_main_args_t &, CefRefPtr<CefApp>) { return -1; }

int cef_initialize(const cef_main_args_t &, const cef_settings_t &settings, CefRefPtr<CefApp> app) {
  qt_runtime &rt = qt_runtime_state();
  if (rt.initialized || QCoreApplication::instance() == nullptr) {
    PX_STAMP(g_px, PX_ERR, "qt_runtime", "[%s] err: cef_initialize() failed when %s. %s:%d\r\n",
             rt.initialized ? "already initialised" : "no application object");
    return 0;
  }
  rt.settings = settings;
  rt.app = std::move(app);
  if (settings.no_sandbox != 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // The engine takes its locale (dates, numbers, navigator.language) from
  // the application's default locale, not from --lang alone.
  if (!settings.locale.empty()) {
    append_chromium_flag("--lang=" + QByteArray::fromStdString(settings.locale));
    QLocale::setDefault(QLocale(QString::fromStdString(settings.locale)));
  }
  // Without a storage path the profile is off the record: it keeps nothing on disk, and cache_path
  // is ignored.
  if (settings.storage_path.empty()) {
    rt.profile = new QWebEngineProfile(QCoreApplication::instance());
  } else {
    rt.profile = new QWebEngineProfile(QStringLiteral("default"), QCoreApplication::instance());
    rt.profile->setPersistentStoragePath(QString::fromStdString(settings.storage_path));
    if (!settings.cache_path.empty()) rt.profile->setCachePath(QString::fromStdString(settings.cache_path));
  }
  if (!settings.locale.empty()) rt.profile->setHttpAcceptLanguage(QString::fromStdString(settings.locale));
  install_bridge_script(rt.profile);
  QObject::connect(rt.profile, &QWebEngineProfile::downloadRequested, rt.profile, &on_download);
  // Set before the task is posted, because OnContextInitialized may create browsers and Create
  // returns null until this is true.
  rt.initialized = true;
  cef_post_task(TID_UI, []() {
    auto app = qt_runtime_state().app;
    auto handler = app ? app->GetBrowserProcessHandler() : nullptr;
    if (handler) handler->OnContextInitialized();
  });
  return 1;
}

CefRefPtr<CefBrowser> cef_browser_host_create_browser_sync(const cef_window_info_t &window_info,
                                                           CefRefPtr<CefClient> client, const std::string &url,
                                                           const cef_browser_settings_t &settings) {
  auto browser = QtBrowser::Create(window_info, std::move(client), settings, false);
  if (!browser) {
    PX_STAMP(g_px, PX_ERR, "qt_runtime",
             "[%s] err: cef_browser_host_create_browser(url[%s]) failed when runtime not initialised. %s:%d\r\n",
             url.c_str());
    return nullptr;
  }
  // Loading starts after Create has connected the page's signals, so even an early failure reaches
  // ReportLoad.
  browser->page()->load(qt_url_from_text(url));
  return browser;
}

bool cef_browser_host_create_browser(const cef_window_info_t &window_info, CefRefPtr<CefClient> client,
                                     const std::string &url, const cef_browser_settings_t &settings) {
  return cef_browser_host_create_browser_sync(window_info, std::move(client), url, settings) != nullptr;
}

// The thread id is ignored: each task runs on the application object's thread. The queued
// connection defers it to a later turn of the event loop even when called from that thread.
// Returns false without an application object.
bool cef_post_task(cef_thread_id_t, std::function<void()> task) {
  QCoreApplication *app = QCoreApplication::instance();
  if (app == nullptr) return false;
  return QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void cef_quit_message_loop() {}

void cef_shutdown() {
  qt_runtime &rt = qt_runtime_state();
  if (!rt.initialized) return;
  // Views of browsers closed earlier may still wait for deletion; every page
  // must be gone before its profile.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // FinishClose erases from rt.browsers, so the loop runs over a copy; the copy also keeps each
  // browser alive while it closes.
  std::vector<std::shared_ptr<QtBrowser>> open;
  for (const auto &entry : rt.browsers) open.push_back(entry.second);
  for (const auto &browser : open) browser->FinishClose(QtBrowser::view_end::kDeleteNow);
  // A second pass for deletions that the clients' OnBeforeClose may have deferred, again ahead of
  // the profile.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete rt.profile;
  rt.profile = nullptr;
  rt.app = nullptr;
  rt.bridge_key.clear();
  rt.initialized = false;
}
