// Browser objects that record what the client does to them.
#ifndef TESTS_BROWSER_FAKE_BROWSER_H
#define TESTS_BROWSER_FAKE_BROWSER_H

#include <string>
#include <vector>

#include "browser/cef_objects.h"
#include "browser/cef_runtime.h"

struct fake_frame : CefFrame {
  std::string url;
  std::string origin;
  std::vector<std::string> loaded_urls;
  std::vector<std::pair<std::string, std::string>> loaded_strings;  // html, url
  std::vector<std::string> scripts;

  bool IsMain() const override { return true; }
  std::string GetURL() const override { return url; }
  std::string GetSecurityOrigin() const override { return origin; }
  void LoadURL(const std::string &u) override { loaded_urls.push_back(u); }
  void LoadString(const std::string &html, const std::string &u) override { loaded_strings.emplace_back(html, u); }
  void ExecuteJavaScript(const std::string &code) override { scripts.push_back(code); }
};

struct fake_host : CefBrowserHost {
  int dev_tools_shown = 0;
  // Holds the window of the latest call only; dev_tools_shown tells whether there was one.
  cef_window_info_t dev_tools_window{};
  void SetFocus(bool) override {}
  QWidget *GetWindowHandle() override { return nullptr; }
  void ShowDevTools(const cef_window_info_t &window, CefRefPtr<CefClient>, const cef_browser_settings_t &,
                    const cef_point_t &) override {
    ++dev_tools_shown;
    dev_tools_window = window;
  }
  void CloseBrowser(bool) override {}
};

struct fake_browser : CefBrowser {
  fake_browser(int id, bool popup) : id(id), popup(popup) {}
  int id;
  bool popup;
  int reloads = 0;
  std::shared_ptr<fake_frame> frame = std::make_shared<fake_frame>();
  std::shared_ptr<fake_host> host = std::make_shared<fake_host>();

  int GetIdentifier() const override { return id; }
  bool IsPopup() const override { return popup; }
  // Compares addresses, so two fakes built with the same id are still different browsers.
  bool IsSame(const CefRefPtr<CefBrowser> &that) const override { return that.get() == this; }
  CefRefPtr<CefBrowserHost> GetHost() override { return host; }
  CefRefPtr<CefFrame> GetMainFrame() override { return frame; }
  void Reload() override { ++reloads; }
};

#endif  // TESTS_BROWSER_FAKE_BROWSER_H
