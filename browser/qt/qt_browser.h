// Internal: a browser of the runtime layer on a QWebEngineView.
#ifndef BROWSER_QT_QT_BROWSER_H
#define BROWSER_QT_QT_BROWSER_H

#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <map>
#include <memory>

#include "browser/cef_runtime.h"

class QtBrowser;

// The page: answers the bridge script's requests, opens popups, reports
// failed loads.
class BridgePage : public QWebEnginePage {
  Q_OBJECT
 public:
  BridgePage(QWebEngineProfile *profile, QObject *parent, std::weak_ptr<QtBrowser> browser);

  // Set while content given to LoadString loads: its failures are not
  // reported, so an error page can never bring another.
  bool showing_string = false;

 protected:
  bool javaScriptPrompt(const QUrl &origin, const QString &msg, const QString &default_value,
                        QString *result) override;
  QWebEnginePage *createWindow(WebWindowType type) override;

 private:
  std::weak_ptr<QtBrowser> browser_;
};

// The view: shows the context menu the client decides on.
class BrowserView : public QWebEngineView {
  Q_OBJECT
 public:
  BrowserView(QWidget *parent, std::weak_ptr<QtBrowser> browser);

 protected:
  void contextMenuEvent(QContextMenuEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

 private:
  std::weak_ptr<QtBrowser> browser_;
};

class QtBrowser : public CefBrowser, public std::enable_shared_from_this<QtBrowser> {
 public:
  // Creates the view and page; OnAfterCreated is posted to the event loop.
  static std::shared_ptr<QtBrowser> Create(const cef_window_info_t &window_info, CefRefPtr<CefClient> client,
                                           const cef_browser_settings_t &settings, bool popup);

  int GetIdentifier() const override { return id_; }
  bool IsPopup() const override { return popup_; }
  bool IsSame(const CefRefPtr<CefBrowser> &that) const override { return that.get() == this; }
  CefRefPtr<CefBrowserHost> GetHost() override;
  CefRefPtr<CefFrame> GetMainFrame() override;
  void Reload() override;

  BridgePage *page() const { return page_; }
  BrowserView *view() const { return view_; }
  const CefRefPtr<CefClient> &client() const { return client_; }

  // What happens to the view when the browser closes.
  enum class view_end { kDeleteLater, kDeleteNow, kAlreadyGone };
  // The client's OnBeforeClose, once; the view goes with it.
  void FinishClose(view_end end);
  // The answer to one bridge request, or false for none.
  bool AnswerScript(const QUrl &origin, const QString &request, QString *answer);
  void ReportLoad(const QWebEngineLoadingInfo &info);

 private:
  struct script_context {
    std::string origin;
    CefRefPtr<CefV8Value> global;
  };
  QtBrowser(int id, bool popup, CefRefPtr<CefClient> client);
  QString CreateContext(const std::string &origin, const std::string &href, bool main);
  QString CallFunction(const std::string &origin, int ctx, const std::string &fn, const CefV8ValueList &args);

  int id_;
  bool popup_;
  bool closed_ = false;
  CefRefPtr<CefClient> client_;
  QPointer<BrowserView> view_;
  BridgePage *page_ = nullptr;
  int next_context_ = 1;
  std::map<int, script_context> contexts_;
};

// The runtime's process-wide state.
struct qt_runtime {
  bool initialized = false;
  CefRefPtr<CefApp> app;
  cef_settings_t settings{};
  QWebEngineProfile *profile = nullptr;
  int next_browser_id = 1;
  std::map<int, std::shared_ptr<QtBrowser>> browsers;
};
qt_runtime &qt_runtime_state();

// "file://" for local files, "" for opaque origins, else scheme://host[:port].
std::string qt_origin_text(const QUrl &url);
// A URL, or a plain local path without a scheme.
QUrl qt_url_from_text(const std::string &text);

#endif  // BROWSER_QT_QT_BROWSER_H
