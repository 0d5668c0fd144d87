/*
 * Reacts to the browser runtime's notifications and keeps the books on open browsers.
 * OnAfterCreated makes the first browser the main one and lists later popups; OnBeforeClose undoes
 * this. Both also keep a count shared by all handlers in the process, and its fall to zero ends
 * the message loop. The start page given to the constructor supplies the directory that
 * OnBeforeBrowse enforces and the target of the menu's way back.
 */
#include "browser/simple_handler.h"

#include <algorithm>
#include <filesystem>

#include <QFileInfo>
#include <QUrl>

#include "browser/cef_runtime.h"
#include "browser/simple_app.h"
#include "core/html_text.h"
#include "core/printf_ex.h"

PRINTF_EX_MODULE(g_px, "app.browser.simple_handler");

namespace {

int g_browser_count = 0;

std::string file_url(const std::string &path) {
  return QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
}

// The address without its fragment.
std::string document_address(const std::string &url) {
  return QUrl(QString::fromStdString(url)).adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace

SimpleHandler::SimpleHandler(std::string start_page) : start_page_(std::move(start_page)) {
  // Without a start page start_dir_ stays empty, which turns off the check in OnBeforeBrowse. For
  // /opt/x/start.html it becomes /opt/x.
  if (!start_page_.empty()) start_dir_ = QFileInfo(QString::fromStdString(start_page_)).absolutePath().toStdString();
}

bool SimpleHandler::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, const std::string &url, bool main_frame) {
  // True cancels the navigation, false lets it go on. The main frame of a browser that is not a
  // popup is not restricted here.
  if (start_dir_.empty() || (main_frame && !browser->IsPopup())) return false;
  // QUrl gives the scheme in lower case, so FILE: addresses are caught by this comparison too.
  if (QUrl(QString::fromStdString(url)).scheme() != QLatin1String("file") ||
      SimpleApp::IsInStartDirectory(url, start_dir_))
    return false;
  PX_STAMP(g_px, PX_WARN, "simple_handler",
           "[%s] warn: SimpleHandler::OnBeforeBrowse(url[%s]) refused: a local file outside the start directory "
           "in a frame or popup. %s:%d\r\n",
           url.c_str());
  return true;
}

void SimpleHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>,
                                        const CefContextMenuParams &params, CefMenuModel &model) {
  if ((params.GetTypeFlags() & (CM_TYPEFLAG_PAGE | CM_TYPEFLAG_FRAME)) == 0) return;
  if (model.GetCount() > 0) model.Clear();
  model.AddItem(kCommandReload, "Refresh");
  // Both sides are fully encoded before the comparison, so a space in the path, %20 in the
  // address, does not make them differ. A fragment such as #top does not count as another page.
  if (!start_page_.empty() && browser->IsSame(GetBrowser()) &&
      document_address(browser->GetMainFrame()->GetURL()) != file_url(start_page_))
    model.AddItem(kCommandStartPage, "Back to the export page");
  // The error_code overloads keep a filesystem error from throwing out of the callback; the item
  // is then simply left out.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::current_path(ec) / "debug", ec))
    model.AddItem(kCommandDevTools, "&Show DevTools");
}

bool SimpleHandler::OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>,
                                         const CefContextMenuParams &, int command_id) {
  if (command_id == kCommandReload) {
    browser->Reload();
    return true;
  }
  if (command_id == kCommandStartPage) {
    browser->GetMainFrame()->LoadURL(start_page_);
    return true;
  }
  if (command_id == kCommandDevTools) {
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    const cef_window_info_t window{host->GetWindowHandle(), 0x16CF0000u, CW_USEDEFAULT, CW_USEDEFAULT,
                                   CW_USEDEFAULT, CW_USEDEFAULT, "DevTools"};
    host->ShowDevTools(window, shared_from_this(), cef_browser_settings_t{}, cef_point_t{0, 0});
    return true;
  }
  return false;
}

void SimpleHandler::OnBeforeDownload(CefRefPtr<CefBrowser>, const CefDownloadItem &, const std::string &suggested_name,
                                     CefBeforeDownloadCallback &callback) {
  callback.Continue(suggested_name, true);
}

void SimpleHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  bool is_main = false;
  {
    // The lock covers the main browser and its identifier, as GetBrowser may read from another
    // thread. popups_ and the count are changed outside it and rely on these notifications sharing
    // one thread.
    std::lock_guard<std::mutex> hold(lock_);
    if (!main_browser_) {
      main_browser_ = browser;
      main_browser_id_ = browser->GetIdentifier();
      is_main = true;
    }
  }
  if (!is_main && browser->IsPopup()) {
    popups_.push_back(browser);
    // The focus call is queued as a separate UI task, and the captured reference keeps the browser
    // object alive until that task has run.
    cef_post_task(TID_UI, [browser]() { browser->GetHost()->SetFocus(true); });
  }
  ++g_browser_count;
}

void SimpleHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (main_browser_ && browser->GetIdentifier() == main_browser_id_) main_browser_ = nullptr;
  }
  if (browser->IsPopup()) {
    auto found = std::find_if(popups_.begin(), popups_.end(),
                              [&](const CefRefPtr<CefBrowser> &p) { return p->IsSame(browser); });
    // A popup created while there was no main browser took that place instead of entering the
    // list, so finding nothing here is normal.
    if (found != popups_.end()) popups_.erase(found);
  }
  if (--g_browser_count == 0) cef_quit_message_loop();
}

void SimpleHandler::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int error_code,
                                const std::string &error_text, const std::string &failed_url) {
  // Code -3 leaves the frame as it is; other codes replace its content with the error page, loaded
  // under the address that failed.
  if (error_code == -3) return;
  frame->LoadString(ErrorPageHtml(failed_url, error_text, error_code), failed_url);
}

CefRefPtr<CefBrowser> SimpleHandler::GetBrowser() {
  std::lock_guard<std::mutex> hold(lock_);
  return main_browser_;
}

int SimpleHandler::OpenBrowserCount() { return g_browser_count; }

std::string SimpleHandler::ErrorPageHtml(const std::string &failed_url, const std::string &error_text,
                                         int error_code) {
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + html_escape(failed_url) + " with error " +
         html_escape(error_text) + " (" + std::to_string(error_code) + ").</h2></body></html>";
}
