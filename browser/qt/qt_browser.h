// Internal: a browser of the runtime layer on a QWebEngineView.
#ifndef BROWSER_QT_QT_BROWSER_H
#define BROWSER_QT_QT_BROWSER_H

#include <QJsonObject>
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
  bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool main_frame) override;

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
  // One document served with the page functions. Addresses are kept
  // without their fragment.
  struct script_context {
    std::string href;      // the document's address when it was served
    std::string main_url;  // the main document's address then
    std::string parent;    // token of the maker of an about: frame, else ""
    std::string frame_url;  // what the document was judged by: href, or its maker's
    CefRefPtr<CefV8Value> global;
  };
  QtBrowser(int id, bool popup, CefRefPtr<CefClient> client);
  QString CreateContext(const std::string &origin, const QJsonObject &request);
  QString CallFunction(const std::string &token, const std::string &href, const std::string &fn,
                       const CefV8ValueList &args);
  // True while the document of ctx is the one it was served to: same
  // address, same main document, and its maker (if any) still served.
  bool ContextLive(const script_context &ctx, const std::string &href) const;
  // Drops the contexts of documents that the main frame has left.
  void DropStaleContexts();

  int id_;
  bool popup_;
  bool closed_ = false;
  CefRefPtr<CefClient> client_;
  QPointer<BrowserView> view_;
  BridgePage *page_ = nullptr;
  std::map<std::string, script_context> contexts_;  // by token
};

// The runtime's process-wide state.
struct qt_runtime {
  bool initialized = false;
  CefRefPtr<CefApp> app;
  cef_settings_t settings{};
  QWebEngineProfile *profile = nullptr;
  int next_browser_id = 1;
  // Known only to the bridge script and the runtime: opens a context.
  std::string bridge_key;
  std::map<int, std::shared_ptr<QtBrowser>> browsers;
};
qt_runtime &qt_runtime_state();

// "file://" for local files, "" for opaque origins, else scheme://host[:port].
std::string qt_origin_text(const QUrl &url);
// A URL, or a plain local path without a scheme.
QUrl qt_url_from_text(const std::string &text);
// A document's address without its fragment, fully encoded.
std::string qt_document_address(const QUrl &url);
// 128 random bits as 32 hexadecimal digits.
std::string qt_random_token();

#endif  // BROWSER_QT_QT_BROWSER_H
