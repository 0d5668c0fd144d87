// The handler interfaces through which the browser runtime notifies the
// application. Every method has a default that does what the runtime does
// when no handler is given, so an implementation overrides only what it
// changes. Browser-side notifications arrive on the runtime's UI thread.
#ifndef BROWSER_CEF_HANDLERS_H
#define BROWSER_CEF_HANDLERS_H

#include <string>

#include "browser/cef_objects.h"

class CefBrowserProcessHandler {
 public:
  virtual ~CefBrowserProcessHandler() = default;
  // The runtime is ready for browsers to be created.
  virtual void OnContextInitialized() {}
};

class CefRenderProcessHandler {
 public:
  virtual ~CefRenderProcessHandler() = default;
  // A document's script context was created, before any of its scripts
  // run: the place to set values and functions on its global object.
  virtual void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefV8Context> context) {
    (void)browser, (void)frame, (void)context;
  }
};

class CefApp {
 public:
  virtual ~CefApp() = default;
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
  virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// Runs a page function called from script. Return true when `name` is
// handled, with the result in retval (left empty: undefined) or a message
// in exception; false reports the function as not handled.
class CefV8Handler {
 public:
  virtual ~CefV8Handler() = default;
  virtual bool Execute(const std::string &name, CefRefPtr<CefV8Value> object, const CefV8ValueList &arguments,
                       CefRefPtr<CefV8Value> &retval, std::string &exception) = 0;
};

class CefLifeSpanHandler {
 public:
  virtual ~CefLifeSpanHandler() = default;
  // Return true to cancel the popup.
  virtual bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const std::string &target_url) {
    (void)browser, (void)frame, (void)target_url;
    return false;
  }
  virtual void OnAfterCreated(CefRefPtr<CefBrowser> browser) { (void)browser; }
  // Return true when the application runs its own modal loop.
  virtual bool RunModal(CefRefPtr<CefBrowser> browser) {
    (void)browser;
    return false;
  }
  // Return false to let the runtime close the browser's window itself.
  virtual bool DoClose(CefRefPtr<CefBrowser> browser) {
    (void)browser;
    return false;
  }
  // Last notification for a browser; drop every reference to it here.
  virtual void OnBeforeClose(CefRefPtr<CefBrowser> browser) { (void)browser; }
};

class CefLoadHandler {
 public:
  virtual ~CefLoadHandler() = default;
  // A navigation failed. error_code is a negative network error; -3 means
  // the load was aborted (the user stopped it or navigated elsewhere).
  virtual void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int error_code,
                           const std::string &error_text, const std::string &failed_url) {
    (void)browser, (void)frame, (void)error_code, (void)error_text, (void)failed_url;
  }
};

class CefRequestHandler {
 public:
  virtual ~CefRequestHandler() = default;
  // A frame is about to navigate to url (main_frame: the browser's top
  // document). Return true to cancel the navigation.
  virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, const std::string &url, bool main_frame) {
    (void)browser, (void)url, (void)main_frame;
    return false;
  }
};

class CefContextMenuHandler {
 public:
  virtual ~CefContextMenuHandler() = default;
  // Change `model` before it is shown; an empty model shows no menu.
  virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   const CefContextMenuParams &params, CefMenuModel &model) {
    (void)browser, (void)frame, (void)params, (void)model;
  }
  // Return true when the command was handled here.
  virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                    const CefContextMenuParams &params, int command_id) {
    (void)browser, (void)frame, (void)params, (void)command_id;
    return false;
  }
};

class CefDownloadHandler {
 public:
  virtual ~CefDownloadHandler() = default;
  // Call callback.Continue to download; without it the download is dropped.
  virtual void OnBeforeDownload(CefRefPtr<CefBrowser> browser, const CefDownloadItem &item,
                                const std::string &suggested_name, CefBeforeDownloadCallback &callback) {
    (void)browser, (void)item, (void)suggested_name, (void)callback;
  }
};

class CefClient {
 public:
  virtual ~CefClient() = default;
  virtual CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() { return nullptr; }
  virtual CefRefPtr<CefDownloadHandler> GetDownloadHandler() { return nullptr; }
  virtual CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() { return nullptr; }
  virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
  virtual CefRefPtr<CefRequestHandler> GetRequestHandler() { return nullptr; }
};

#endif  // BROWSER_CEF_HANDLERS_H
