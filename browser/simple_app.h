// The runtime application object of the process. It installs the page
// values and functions (page_bridge.h) in every script context of the
// application's own pages: documents that are themselves a local file from
// the start directory (or below it), with a local origin, in a browser whose
// main document is such a file too. Remote documents, local files from
// elsewhere (framed or not) and local pages framed by a remote page get
// nothing.
#ifndef BROWSER_SIMPLE_APP_H
#define BROWSER_SIMPLE_APP_H

#include <memory>
#include <string>

#include "browser/cef_handlers.h"

class SimpleApp : public CefApp,
                  public CefBrowserProcessHandler,
                  public CefRenderProcessHandler,
                  public std::enable_shared_from_this<SimpleApp> {
 public:
  // start_dir: the directory the start pages come from.
  explicit SimpleApp(std::string start_dir);

  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return shared_from_this(); }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return shared_from_this(); }

  void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override;

  // True when frame_url (the document's own address) and main_url (the
  // browser's main document) are local files inside start_dir and
  // frame_origin (the document's origin) is local.
  static bool IsLocalPage(const std::string &frame_url, const std::string &main_url, const std::string &frame_origin,
                          const std::string &start_dir);
  // True when url is a local file strictly inside start_dir.
  static bool IsInStartDirectory(const std::string &url, const std::string &start_dir);

 private:
  std::string start_dir_;
};

#endif  // BROWSER_SIMPLE_APP_H
