// Objects that the browser runtime hands to the application: browsers, their
// hosts and frames, script values and contexts, context menus, downloads.
//
// The runtime owns them; the application holds them through CefRefPtr and
// may keep a reference beyond the notification that delivered it. Unless a
// method says otherwise, call them on the runtime's UI thread (the Qt GUI
// thread here); CefBrowser::GetHost, CefBrowserHost::GetWindowHandle and
// CefFrame::LoadURL may be called from the application's main thread too,
// which is the same thread in this layer.
#ifndef BROWSER_CEF_OBJECTS_H
#define BROWSER_CEF_OBJECTS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

template <class T>
using CefRefPtr = std::shared_ptr<T>;

class CefClient;
class CefV8Handler;
struct cef_window_info_t;
struct cef_browser_settings_t;

struct cef_point_t {
  int x;
  int y;
};

class CefFrame {
 public:
  virtual ~CefFrame() = default;
  virtual bool IsMain() const = 0;
  // The document's address as the page reports it.
  virtual std::string GetURL() const = 0;
  // The origin the engine assigned to the document ("file://" for local
  // files, "" for opaque origins): unlike GetURL, a page cannot forge it.
  virtual std::string GetSecurityOrigin() const = 0;
  virtual void LoadURL(const std::string &url) = 0;
  // Replaces the content with `html`, shown under the address `url`. A
  // failed load of such content is never reported to the load handler.
  virtual void LoadString(const std::string &html, const std::string &url) = 0;
  // Runs code in the document's own script world (main frame only in this
  // layer).
  virtual void ExecuteJavaScript(const std::string &code) = 0;
};

class CefBrowserHost {
 public:
  virtual ~CefBrowserHost() = default;
  virtual void SetFocus(bool focus) = 0;
  virtual QWidget *GetWindowHandle() = 0;
  virtual void ShowDevTools(const cef_window_info_t &window_info, CefRefPtr<CefClient> client,
                            const cef_browser_settings_t &settings, const cef_point_t &inspect_at) = 0;
  virtual void CloseBrowser(bool force_close) = 0;
};

class CefBrowser {
 public:
  virtual ~CefBrowser() = default;
  virtual int GetIdentifier() const = 0;
  virtual bool IsPopup() const = 0;
  virtual bool IsSame(const CefRefPtr<CefBrowser> &that) const = 0;
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
  virtual void Reload() = 0;
};

// A script value: a text, a function bound to a handler, or an object with
// named values (the global object of a context).
class CefV8Value;
using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

enum cef_v8_propertyattribute_t { V8_PROPERTY_ATTRIBUTE_NONE = 0 };

class CefV8Value {
 public:
  enum class Kind { kUndefined, kString, kFunction, kObject };

  Kind GetKind() const { return kind_; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsFunction() const { return kind_ == Kind::kFunction; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  // The text of a string value; "" for every other kind.
  const std::string &GetStringValue() const { return text_; }
  // The name of a function value.
  const std::string &GetFunctionName() const { return text_; }
  CefRefPtr<CefV8Handler> GetFunctionHandler() const { return handler_; }

  // Object values: named values in the order they were first set.
  bool SetValue(const std::string &key, CefRefPtr<CefV8Value> value, cef_v8_propertyattribute_t attribute);
  CefRefPtr<CefV8Value> GetValue(const std::string &key) const;
  const std::vector<std::pair<std::string, CefRefPtr<CefV8Value>>> &GetValues() const { return values_; }

  static CefRefPtr<CefV8Value> MakeObject();
  static CefRefPtr<CefV8Value> MakeUndefined();

 private:
  friend CefRefPtr<CefV8Value> cef_v8value_create_string(const std::string &text);
  friend CefRefPtr<CefV8Value> cef_v8value_create_function(const std::string &name, CefRefPtr<CefV8Handler> handler);

  Kind kind_ = Kind::kUndefined;
  std::string text_;
  CefRefPtr<CefV8Handler> handler_;
  std::vector<std::pair<std::string, CefRefPtr<CefV8Value>>> values_;
};

CefRefPtr<CefV8Value> cef_v8value_create_string(const std::string &text);
CefRefPtr<CefV8Value> cef_v8value_create_function(const std::string &name, CefRefPtr<CefV8Handler> handler);

// One script context: a document's global object in one frame.
class CefV8Context {
 public:
  virtual ~CefV8Context() = default;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual CefRefPtr<CefFrame> GetFrame() = 0;
  virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
};

// Context menu kinds, as bit flags.
enum cef_context_menu_type_flags_t {
  CM_TYPEFLAG_NONE = 0,
  CM_TYPEFLAG_PAGE = 1 << 0,
  CM_TYPEFLAG_FRAME = 1 << 1,
  CM_TYPEFLAG_LINK = 1 << 2,
  CM_TYPEFLAG_MEDIA = 1 << 3,
  CM_TYPEFLAG_SELECTION = 1 << 4,
  CM_TYPEFLAG_EDITABLE = 1 << 5,
};

class CefContextMenuParams {
 public:
  virtual ~CefContextMenuParams() = default;
  virtual int GetTypeFlags() const = 0;
};

// The items of a context menu, in order. Items the runtime added itself
// carry negative command ids and run the runtime's own action.
class CefMenuModel {
 public:
  struct Item {
    int command_id;
    std::string label;
  };
  bool Clear();
  int GetCount() const { return static_cast<int>(items_.size()); }
  bool AddItem(int command_id, const std::string &label);
  const std::vector<Item> &Items() const { return items_; }

 private:
  std::vector<Item> items_;
};

class CefDownloadItem {
 public:
  virtual ~CefDownloadItem() = default;
  virtual std::string GetURL() const = 0;
  virtual std::string GetSuggestedFileName() const = 0;
};

class CefBeforeDownloadCallback {
 public:
  virtual ~CefBeforeDownloadCallback() = default;
  // Starts the download into download_path (a file name alone means the
  // default download folder); show_dialog lets the user choose the place.
  virtual void Continue(const std::string &download_path, bool show_dialog) = 0;
};

#endif  // BROWSER_CEF_OBJECTS_H
