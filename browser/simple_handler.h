// The client of every browser in the process: tracks the main browser and
// the popups, shows an error page when a load fails, sets the context menu
// (reload; a way back to the start page when the main browser shows another
// page; developer tools when a "debug" file or directory exists in the
// current directory), lets downloads ask where to save, and keeps frames and
// popups away from local files outside the start page's directory (such a
// file could script its way to the page functions of the page beside it).
//
// Notifications arrive on the runtime's UI thread; GetBrowser may be called
// from any thread.
#ifndef BROWSER_SIMPLE_HANDLER_H
#define BROWSER_SIMPLE_HANDLER_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cef_handlers.h"

class SimpleHandler : public CefClient,
                      public CefContextMenuHandler,
                      public CefDownloadHandler,
                      public CefLifeSpanHandler,
                      public CefLoadHandler,
                      public CefRequestHandler,
                      public std::enable_shared_from_this<SimpleHandler> {
 public:
  enum { kCommandReload = 0, kCommandDevTools = 1, kCommandStartPage = 2 };

  // start_page: the main browser's first page, a plain local path.
  explicit SimpleHandler(std::string start_page = std::string());

  CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return shared_from_this(); }
  CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return shared_from_this(); }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return shared_from_this(); }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return shared_from_this(); }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return shared_from_this(); }

  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, const std::string &url, bool main_frame) override;

  void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           const CefContextMenuParams &params, CefMenuModel &model) override;
  bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                            const CefContextMenuParams &params, int command_id) override;

  void OnBeforeDownload(CefRefPtr<CefBrowser> browser, const CefDownloadItem &item,
                        const std::string &suggested_name, CefBeforeDownloadCallback &callback) override;

  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

  void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int error_code,
                   const std::string &error_text, const std::string &failed_url) override;

  // The main browser, or none before it exists and after it closed.
  CefRefPtr<CefBrowser> GetBrowser();
  size_t PopupCount() const { return popups_.size(); }

  // Browsers created and not yet closed, in the whole process.
  static int OpenBrowserCount();

  // The page shown for a failed load; URL and error text are escaped.
  static std::string ErrorPageHtml(const std::string &failed_url, const std::string &error_text, int error_code);

 private:
  std::string start_page_;
  std::string start_dir_;
  std::mutex lock_;
  CefRefPtr<CefBrowser> main_browser_;
  int main_browser_id_ = 0;
  std::vector<CefRefPtr<CefBrowser>> popups_;
};

#endif  // BROWSER_SIMPLE_HANDLER_H
