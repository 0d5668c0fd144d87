/*
 * Implements the browser, host, frame and context interfaces on a Qt WebEngine view and page.
 * Create builds both and enters the browser in the runtime's map, which owns it until FinishClose
 * removes it; the helper objects hold weak pointers, since they may outlive it. Page script
 * reaches the client through a JavaScript prompt: AnswerScript parses the JSON request,
 * CreateContext lets the client fill a global object and hands back a token, and CallFunction runs
 * one of its functions for that token. Navigation, popups, menus and load errors go to the
 * client's handlers.
 */
#include "browser/qt/qt_browser.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QRandomGenerator>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace {

// The control characters around the name keep ordinary prompt texts from matching.
// javaScriptPrompt cuts off exactly this prefix and takes the rest as JSON, so the bridge script
// must send the same text.
const QString kBridgePrefix = QStringLiteral("\u0001orvale-bridge\u0001");

class QtHost : public CefBrowserHost {
 public:
  explicit QtHost(std::weak_ptr<QtBrowser> browser) : browser_(std::move(browser)) {}
  void SetFocus(bool focus) override {
    auto b = browser_.lock();
    if (b && b->view() != nullptr && focus) b->view()->setFocus();
  }
  QWidget *GetWindowHandle() override {
    auto b = browser_.lock();
    return b ? b->view() : nullptr;
  }
  void ShowDevTools(const cef_window_info_t &window_info, CefRefPtr<CefClient> client,
                    const cef_browser_settings_t &settings, const cef_point_t &) override {
    auto b = browser_.lock();
    if (!b || b->page() == nullptr) return;
    // The tools window is a complete browser of its own, so the client passed in gets the life
    // span calls for it as well.
    auto tools = QtBrowser::Create(window_info, std::move(client), settings, true);
    if (tools && tools->page() != nullptr) b->page()->setDevToolsPage(tools->page());
  }
  void CloseBrowser(bool force_close) override {
    auto b = browser_.lock();
    if (!b) return;
    auto life = b->client() ? b->client()->GetLifeSpanHandler() : nullptr;
    // Unless the close is forced, a DoClose that returns true stops it here and the browser stays
    // open. The view is deleted later, not at once, because this can run inside a signal of its
    // own page, as with windowCloseRequested.
    if (!force_close && life && life->DoClose(b)) return;
    b->FinishClose(QtBrowser::view_end::kDeleteLater);
  }

 private:
  std::weak_ptr<QtBrowser> browser_;
};

class QtMainFrame : public CefFrame {
 public:
  explicit QtMainFrame(std::weak_ptr<QtBrowser> browser) : browser_(std::move(browser)) {}
  bool IsMain() const override { return true; }
  std::string GetURL() const override {
    auto b = browser_.lock();
    return b && b->page() != nullptr ? b->page()->url().toString().toStdString() : std::string();
  }
  std::string GetSecurityOrigin() const override {
    auto b = browser_.lock();
    return b && b->page() != nullptr ? qt_origin_text(b->page()->url()) : std::string();
  }
  void LoadURL(const std::string &url) override {
    auto b = browser_.lock();
    if (!b || b->page() == nullptr) return;
    // Cleared before the load starts, so that a failure of this address is reported even if
    // content from LoadString was still loading.
    b->page()->showing_string = false;
    b->page()->load(qt_url_from_text(url));
  }
  void LoadString(const std::string &html, const std::string &url) override {
    auto b = browser_.lock();
    if (!b || b->page() == nullptr) return;
    // Must be set before setHtml, because ReportLoad reads it when the load ends.
    b->page()->showing_string = true;
    b->page()->setHtml(QString::fromStdString(html), qt_url_from_text(url));
  }
  void ExecuteJavaScript(const std::string &code) override {
    auto b = browser_.lock();
    if (b && b->page() != nullptr) b->page()->runJavaScript(QString::fromStdString(code));
  }

 private:
  std::weak_ptr<QtBrowser> browser_;
};

// A document in some frame, as its bridge script describes it. Only the
// main document can be navigated from here.
class QtScriptFrame : public CefFrame {
 public:
  QtScriptFrame(std::weak_ptr<QtBrowser> browser, std::string href, std::string origin, bool main)
      : main_frame_(std::move(browser)), href_(std::move(href)), origin_(std::move(origin)), main_(main) {}
  bool IsMain() const override { return main_; }
  std::string GetURL() const override { return href_; }
  std::string GetSecurityOrigin() const override { return origin_; }
  void LoadURL(const std::string &url) override {
    if (main_) main_frame_.LoadURL(url);
  }
  void LoadString(const std::string &html, const std::string &url) override {
    if (main_) main_frame_.LoadString(html, url);
  }
  void ExecuteJavaScript(const std::string &code) override {
    if (main_) main_frame_.ExecuteJavaScript(code);
  }

 private:
  QtMainFrame main_frame_;
  std::string href_;
  std::string origin_;
  bool main_;
};

// The global object starts empty and is not an object of the engine. The client fills it in
// OnContextCreated, and CreateContext then describes its entries to the bridge script as JSON.
class QtV8Context : public CefV8Context {
 public:
  QtV8Context(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
      : browser_(std::move(browser)), frame_(std::move(frame)), global_(CefV8Value::MakeObject()) {}
  CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
  CefRefPtr<CefFrame> GetFrame() override { return frame_; }
  CefRefPtr<CefV8Value> GetGlobal() override { return global_; }

 private:
  CefRefPtr<CefBrowser> browser_;
  CefRefPtr<CefFrame> frame_;
  CefRefPtr<CefV8Value> global_;
};

class QtMenuParams : public CefContextMenuParams {
 public:
  explicit QtMenuParams(int flags) : flags_(flags) {}
  int GetTypeFlags() const override { return flags_; }

 private:
  int flags_;
};

QString json_text(const QJsonObject &object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

// Built at the first call, so its use does not depend on the order in which static objects of
// different files are set up.
qt_runtime &qt_runtime_state() {
  static qt_runtime state;
  return state;
}

std::string qt_origin_text(const QUrl &url) {
  if (url.scheme() == QLatin1String("file")) return "file://";
  if (url.host().isEmpty()) return std::string();
  std::string text = url.scheme().toStdString() + "://" + url.host().toStdString();
  if (url.port() != -1) text += ":" + std::to_string(url.port());
  return text;
}

QUrl qt_url_from_text(const std::string &text) {
  QString t = QString::fromStdString(text);
  // fromLocalFile takes the whole text as a path, so a '#' or '?' in a file name stays part of the
  // name instead of starting a fragment or query.
  if (t.startsWith('/')) return QUrl::fromLocalFile(t);
  return QUrl(t, QUrl::TolerantMode);
}

// Contexts are compared by this text. Without the fragment, a jump from "#a" to "#b" within one
// document keeps its contexts valid; full encoding gives the script's href and the page's URL the
// same spelling.
std::string qt_document_address(const QUrl &url) {
  return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded).toStdString();
}

std::string qt_random_token() {
  // Taken from the operating system's generator, because the results serve as the bridge key and
  // as context tokens, which a page must not be able to predict.
  quint32 bits[4];
  QRandomGenerator::system()->fillRange(bits);
  return QByteArray(reinterpret_cast<const char *>(bits), sizeof bits).toHex().toStdString();
}

BridgePage::BridgePage(QWebEngineProfile *profile, QObject *parent, std::weak_ptr<QtBrowser> browser)
    : QWebEnginePage(profile, parent), browser_(std::move(browser)) {}

// A prompt blocks the calling script until this returns, which gives the bridge a synchronous
// request and answer. Returning false makes the script's prompt() yield null; prompts without the
// prefix get Qt's usual dialog.
bool BridgePage::javaScriptPrompt(const QUrl &origin, const QString &msg, const QString &default_value,
                                  QString *result) {
  if (!msg.startsWith(kBridgePrefix)) return QWebEnginePage::javaScriptPrompt(origin, msg, default_value, result);
  auto b = browser_.lock();
  return b && b->AnswerScript(origin, msg.mid(kBridgePrefix.size()), result);
}

QWebEnginePage *BridgePage::createWindow(WebWindowType) {
  auto b = browser_.lock();
  if (!b) return nullptr;
  auto life = b->client() ? b->client()->GetLifeSpanHandler() : nullptr;
  // OnBeforePopup returning true refuses the popup. The address is passed as an empty string
  // because Qt does not give it to createWindow; Qt loads it into the returned page afterwards.
  if (life && life->OnBeforePopup(b, b->GetMainFrame(), std::string())) return nullptr;
  // No parent and a zero style make Create build a top-level window, and the default sizes make it
  // 1024 by 720.
  cef_window_info_t popup{nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, std::string()};
  auto created = QtBrowser::Create(popup, b->client(), cef_browser_settings_t{}, true);
  return created ? created->page() : nullptr;
}

bool BridgePage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool main_frame) {
  auto b = browser_.lock();
  auto request = b && b->client() ? b->client()->GetRequestHandler() : nullptr;
  // OnBeforeBrowse returning true cancels the navigation, for frames as well as for the main
  // document.
  if (request && request->OnBeforeBrowse(b, url.toString(QUrl::FullyEncoded).toStdString(), main_frame)) {
    // A popup refused its first page would stay an empty window.
    if (main_frame && b->IsPopup() && this->url().isEmpty()) {
      // Posted because the page is still inside its own virtual call here. The captured pointer
      // keeps the browser alive until the task has run.
      cef_post_task(TID_UI, [b]() { b->GetHost()->CloseBrowser(true); });
    }
    return false;
  }
  return QWebEnginePage::acceptNavigationRequest(url, type, main_frame);
}

BrowserView::BrowserView(QWidget *parent, std::weak_ptr<QtBrowser> browser)
    : QWebEngineView(parent), browser_(std::move(browser)) {}

// Qt's standard actions are offered to the client as a model it may edit, and the menu is then
// built from what is left. Without a handler, Qt's own menu appears.
void BrowserView::contextMenuEvent(QContextMenuEvent *event) {
  auto b = browser_.lock();
  auto handler = b && b->client() ? b->client()->GetContextMenuHandler() : nullptr;
  if (!handler) {
    QWebEngineView::contextMenuEvent(event);
    return;
  }
  int flags = CM_TYPEFLAG_PAGE;
  if (const QWebEngineContextMenuRequest *request = lastContextMenuRequest()) {
    if (!request->linkUrl().isEmpty()) flags |= CM_TYPEFLAG_LINK;
    if (request->mediaType() != QWebEngineContextMenuRequest::MediaTypeNone) flags |= CM_TYPEFLAG_MEDIA;
    if (!request->selectedText().isEmpty()) flags |= CM_TYPEFLAG_SELECTION;
    if (request->isContentEditable()) flags |= CM_TYPEFLAG_EDITABLE;
  }
  QtMenuParams params(flags);
  std::unique_ptr<QMenu> standard(createStandardContextMenu());
  const QList<QAction *> actions = standard->actions();
  CefMenuModel model;
  // Standard actions get negative ids, which leaves zero and up for the client's commands: action
  // 0 becomes -1 and action 3 becomes -4, and below -1 - (-4) gives 3 again. Separators are left
  // out but still use up an index, so the ids keep matching the list.
  for (int i = 0; i < actions.size(); ++i)
    if (!actions[i]->isSeparator()) model.AddItem(-1 - i, actions[i]->text().toStdString());
  CefRefPtr<CefFrame> frame = b->GetMainFrame();
  handler->OnBeforeContextMenu(b, frame, params, model);
  // A client that clears the model suppresses the menu altogether.
  if (model.GetCount() == 0) return;
  QMenu menu;
  for (const auto &item : model.Items()) {
    if (item.command_id < 0) {
      const int index = -1 - item.command_id;
      if (index < actions.size()) menu.addAction(actions[index]);
    } else {
      menu.addAction(QString::fromStdString(item.label))->setData(item.command_id);
    }
  }
  QAction *chosen = menu.exec(event->globalPos());
  // The client's items carry their command id as data, which tells them from the standard actions;
  // those do their work themselves when triggered.
  if (chosen != nullptr && chosen->data().isValid()) handler->OnContextMenuCommand(b, frame, params, chosen->data().toInt());
}

// Reached when the window itself is closed; DoClose is not asked on this path. Deletion is
// deferred because the view is still handling its event.
void BrowserView::closeEvent(QCloseEvent *event) {
  QWebEngineView::closeEvent(event);
  if (auto b = browser_.lock()) b->FinishClose(QtBrowser::view_end::kDeleteLater);
}

QtBrowser::QtBrowser(int id, bool popup, CefRefPtr<CefClient> client)
    : id_(id), popup_(popup), client_(std::move(client)) {}

std::shared_ptr<QtBrowser> QtBrowser::Create(const cef_window_info_t &window_info, CefRefPtr<CefClient> client,
                                             const cef_browser_settings_t &settings, bool popup) {
  qt_runtime &rt = qt_runtime_state();
  if (!rt.initialized) return nullptr;
  // The constructor is private, which rules out make_shared. View, page and signal handlers get
  // weak pointers, so none of them keeps the browser alive after it leaves the map.
  std::shared_ptr<QtBrowser> b(new QtBrowser(rt.next_browser_id++, popup, std::move(client)));
  std::weak_ptr<QtBrowser> weak = b;
  // Both the child style and a parent are needed; with either missing, the view becomes a window
  // of its own.
  const bool child = (window_info.style & WS_CHILD) != 0 && window_info.parent_window != nullptr;
  auto *view = new BrowserView(child ? window_info.parent_window : nullptr, weak);
  // The view is the page's parent, so deleting the view deletes the page too. FinishClose relies
  // on this and deletes just the view.
  auto *page = new BridgePage(rt.profile, view, weak);
  b->view_ = view;
  b->page_ = page;
  QWebEngineSettings *s = page->settings();
  s->setAttribute(QWebEngineSettings::LocalStorageEnabled, settings.local_storage != STATE_DISABLED);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);
  s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  // Local pages may show remote content (frames, pictures, scripts) as in
  // any browser; the page functions still stay with local documents.
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
  // The top byte is the alpha: 0x00102030 leaves the engine's default background, while 0x80102030
  // is set as the opaque 0xFF102030.
  if ((rt.settings.background_color >> 24) != 0) page->setBackgroundColor(QColor::fromRgb(rt.settings.background_color | 0xFF000000u));
  view->setPage(page);
  if (child) {
    view->setGeometry(window_info.x, window_info.y, window_info.width, window_info.height);
  } else {
    view->setWindowTitle(QString::fromStdString(window_info.window_name));
    // A window without a name of its own shows its page's title.
    if (window_info.window_name.empty())
      QObject::connect(page, &QWebEnginePage::titleChanged, view, &QWidget::setWindowTitle);
    // One default dimension is enough for the fallback: width 800 with a default height still
    // gives 1024 by 720.
    if (window_info.width != CW_USEDEFAULT && window_info.height != CW_USEDEFAULT)
      view->resize(window_info.width, window_info.height);
    else
      view->resize(1024, 720);
  }
  QObject::connect(page, &QWebEnginePage::loadingChanged, view, [weak](const QWebEngineLoadingInfo &info) {
    if (auto self = weak.lock()) self->ReportLoad(info);
  });
  QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, [weak]() {
    if (auto self = weak.lock()) self->GetHost()->CloseBrowser(false);
  });
  // Covers a view deleted from elsewhere, such as by its parent widget: the client still gets
  // OnBeforeClose and the view is not deleted twice. After a normal close, closed_ is already set
  // and nothing more happens.
  QObject::connect(view, &QObject::destroyed, [weak]() {
    if (auto self = weak.lock()) self->FinishClose(view_end::kAlreadyGone);
  });
  view->show();
  rt.browsers[b->id_] = b;
  // Posting lets the caller receive the returned pointer before OnAfterCreated runs. The browser
  // may be closed in between, hence the check of closed_.
  cef_post_task(TID_UI, [b]() {
    auto life = b->client_ ? b->client_->GetLifeSpanHandler() : nullptr;
    if (!b->closed_ && life) life->OnAfterCreated(b);
  });
  return b;
}

CefRefPtr<CefBrowserHost> QtBrowser::GetHost() { return std::make_shared<QtHost>(weak_from_this()); }

CefRefPtr<CefFrame> QtBrowser::GetMainFrame() { return std::make_shared<QtMainFrame>(weak_from_this()); }

void QtBrowser::Reload() {
  if (page_ != nullptr) page_->triggerAction(QWebEnginePage::Reload);
}

// Every way of closing ends here. closed_ is set before the client is called, so a close from
// within OnBeforeClose, or the view's destroyed signal, returns at once.
void QtBrowser::FinishClose(view_end end) {
  if (closed_) return;
  closed_ = true;
  // Erasing the map entry may drop the last other reference, so this one keeps the object alive to
  // the end of the method.
  auto self = shared_from_this();
  qt_runtime_state().browsers.erase(id_);
  if (auto life = client_ ? client_->GetLifeSpanHandler() : nullptr) life->OnBeforeClose(self);
  // Taken after OnBeforeClose, which still finds page_ and view_ in place. The QPointer turns null
  // if the view has been deleted by then.
  QPointer<BrowserView> view = view_;
  page_ = nullptr;
  view_ = nullptr;
  if (view.isNull() || end == view_end::kAlreadyGone) return;
  if (end == view_end::kDeleteNow)
    delete view.data();
  else
    view->deleteLater();
}

// Runs for each change of the loading state, including the start of a load, which reaches the
// plain return below and leaves showing_string as it is.
void QtBrowser::ReportLoad(const QWebEngineLoadingInfo &info) {
  if (page_ == nullptr) return;
  DropStaleContexts();
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) {
    page_->showing_string = false;
    return;
  }
  int code;
  std::string text;
  if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus) {
    code = -3;
    text = "ERR_ABORTED";
  } else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus &&
             info.errorDomain() != QWebEngineLoadingInfo::HttpStatusCodeDomain) {
    // Codes go to the client as negative numbers whichever sign Qt gives: 105 and -105 both become
    // -105.
    code = info.errorCode() > 0 ? -info.errorCode() : info.errorCode();
    text = info.errorString().toStdString();
  } else {
    return;
  }
  if (page_->showing_string) {
    page_->showing_string = false;
    return;
  }
  auto load = client_ ? client_->GetLoadHandler() : nullptr;
  if (load) load->OnLoadError(shared_from_this(), GetMainFrame(), code, text, info.url().toString().toStdString());
}

bool QtBrowser::AnswerScript(const QUrl &origin, const QString &request, QString *answer) {
  // Text that is not a JSON object parses to an empty one, so op is empty, no branch fills text
  // and the script gets no answer.
  const QJsonObject r = QJsonDocument::fromJson(request.toUtf8()).object();
  const QString op = r.value(QLatin1String("op")).toString();
  QString text;
  if (op == QLatin1String("context")) {
    text = CreateContext(qt_origin_text(origin), r);
  } else if (op == QLatin1String("call")) {
    CefV8ValueList args;
    for (const QJsonValue &arg : r.value(QLatin1String("args")).toArray())
      args.push_back(cef_v8value_create_string(arg.toString().toStdString()));
    text = CallFunction(r.value(QLatin1String("token")).toString().toStdString(),
                        qt_document_address(QUrl(r.value(QLatin1String("href")).toString())),
                        r.value(QLatin1String("fn")).toString().toStdString(), args);
  }
  if (text.isEmpty()) return false;
  *answer = text;
  return true;
}

QString QtBrowser::CreateContext(const std::string &origin, const QJsonObject &request) {
  qt_runtime &rt = qt_runtime_state();
  auto render = rt.app ? rt.app->GetRenderProcessHandler() : nullptr;
  // The test for an empty key has to stay: a request without a key reads as an empty string and
  // would otherwise match when no bridge script is installed.
  if (!render || page_ == nullptr || rt.bridge_key.empty() ||
      request.value(QLatin1String("key")).toString().toStdString() != rt.bridge_key)
    return QString();
  DropStaleContexts();
  script_context ctx;
  ctx.href = qt_document_address(QUrl(request.value(QLatin1String("href")).toString()));
  ctx.main_url = qt_document_address(page_->url());
  ctx.frame_url = ctx.href;
  if (request.contains(QLatin1String("parent"))) {
    // A frame that its maker's script fills: served as its maker.
    auto maker = contexts_.find(request.value(QLatin1String("parent")).toString().toStdString());
    if (maker == contexts_.end() || maker->second.main_url != ctx.main_url ||
        (ctx.href != "about:blank" && ctx.href != "about:srcdoc"))
      return QString();
    // Taking the maker's frame_url, not its href, carries the address through nesting: an
    // about:blank frame inside another one is still judged by the first document with an address
    // of its own.
    ctx.parent = maker->first;
    ctx.frame_url = maker->second.frame_url;
  }
  auto self = shared_from_this();
  auto frame = std::make_shared<QtScriptFrame>(weak_from_this(), ctx.frame_url, origin,
                                               request.value(QLatin1String("main")).toBool());
  auto context = std::make_shared<QtV8Context>(self, frame);
  // The client decides here, from the frame's address and origin, what this document gets. It must
  // fill the global before returning, as the entries are read right after.
  render->OnContextCreated(self, frame, context);
  ctx.global = context->GetGlobal();
  // An empty global means that the client offers this document nothing, so no token is made.
  if (ctx.global->GetValues().empty()) return QString();
  QJsonArray props;
  for (const auto &entry : ctx.global->GetValues()) {
    QJsonObject p;
    p[QLatin1String("name")] = QString::fromStdString(entry.first);
    // A function travels as a name only; its handler stays on this side. "fn" may differ from the
    // property's name and is what CallFunction looks up.
    if (entry.second->IsFunction()) {
      p[QLatin1String("type")] = QLatin1String("function");
      p[QLatin1String("fn")] = QString::fromStdString(entry.second->GetFunctionName());
    } else {
      p[QLatin1String("type")] = QLatin1String("string");
      p[QLatin1String("value")] = QString::fromStdString(entry.second->GetStringValue());
    }
    props.append(p);
  }
  const std::string token = qt_random_token();
  // Stored last, so that a refused request leaves no entry behind. ctx is moved from and must not
  // be used below.
  contexts_[token] = std::move(ctx);
  QJsonObject answer;
  answer[QLatin1String("token")] = QString::fromStdString(token);
  answer[QLatin1String("props")] = props;
  return json_text(answer);
}

bool QtBrowser::ContextLive(const script_context &ctx, const std::string &href) const {
  // href comes from the calling script, so the page's current address is checked as well.
  if (page_ == nullptr || href != ctx.href || qt_document_address(page_->url()) != ctx.main_url) return false;
  if (ctx.parent.empty()) return true;
  auto maker = contexts_.find(ctx.parent);
  return maker != contexts_.end() && maker->second.main_url == ctx.main_url;
}

// Runs at each loading change and before a context is made, so the map does not grow from page to
// page. With page_ null the address is empty, and contexts of documents that had an address go.
void QtBrowser::DropStaleContexts() {
  const std::string main_url = page_ != nullptr ? qt_document_address(page_->url()) : std::string();
  for (auto it = contexts_.begin(); it != contexts_.end();)
    it = it->second.main_url == main_url ? std::next(it) : contexts_.erase(it);
}

QString QtBrowser::CallFunction(const std::string &token, const std::string &href, const std::string &fn,
                                const CefV8ValueList &args) {
  auto found = contexts_.find(token);
  if (found == contexts_.end()) return QString();
  if (!ContextLive(found->second, href)) {
    // The document went or navigated: its token is spent.
    contexts_.erase(found);
    return QString();
  }
  // Copies: a modal dialog inside the call may bring new contexts.
  CefRefPtr<CefV8Value> global = found->second.global;
  CefRefPtr<CefV8Handler> handler;
  // Only functions found in this document's own global can be called, whatever name the script
  // sends.
  for (const auto &entry : global->GetValues())
    if (entry.second->IsFunction() && entry.second->GetFunctionName() == fn) handler = entry.second->GetFunctionHandler();
  // The answer is {"exception":...}, {"value":...} or {}. An exception wins over a return value;
  // {} stands for an unknown function, an Execute that returns false, or a result that is not a
  // string.
  QJsonObject answer;
  if (handler) {
    CefRefPtr<CefV8Value> retval;
    std::string exception;
    if (handler->Execute(fn, global, args, retval, exception)) {
      if (!exception.empty())
        answer[QLatin1String("exception")] = QString::fromStdString(exception);
      else if (retval && retval->IsString())
        answer[QLatin1String("value")] = QString::fromStdString(retval->GetStringValue());
    }
  }
  return json_text(answer);
}
