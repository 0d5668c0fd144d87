// The browser runtime as the application uses it, on Qt WebEngine (an
// embedded Chromium).
//
// Process model. Qt WebEngine starts its own helper processes (renderers and
// others) from its own helper program, never from this executable, so
// cef_execute_process always answers "browser process" (-1). What the
// application would do in a renderer runs in the browser process instead:
// a script injected into every document asks for its context synchronously
// (through the page's prompt channel, with a key only the script holds),
// CefRenderProcessHandler::OnContextCreated fills the global object, and
// each call of a page function is answered synchronously by its
// CefV8Handler on the GUI thread, in every frame and popup. A served
// document gets a random token of its own; a call counts only with the token
// of a document still at the address it was served at, in the same main
// document. Modal dialogs may run inside such a call.
//
// Threads. Qt WebEngine runs its UI on the GUI thread: the runtime's UI
// thread and the application's main thread are the same thread here, and
// multi_threaded_message_loop changes nothing. The application's (Qt's)
// event loop is the only loop.
//
// Settings that have no counterpart are accepted and ignored:
// windowless_rendering_enabled (Qt renders into the widget itself), the
// databases and application cache switches of cef_browser_settings_t.
#ifndef BROWSER_CEF_RUNTIME_H
#define BROWSER_CEF_RUNTIME_H

#include <cstdint>
#include <functional>
#include <string>

#include "browser/cef_handlers.h"
#include "browser/cef_objects.h"

class QWidget;

struct cef_main_args_t {
  int argc;
  char **argv;
};

struct cef_settings_t {
  // Non-zero turns Chromium's sandbox off (needed only when running as root).
  int no_sandbox;
  int multi_threaded_message_loop;
  int windowless_rendering_enabled;
  // The profile's storage (history, local storage) and its HTTP cache,
  // absolute paths. An empty storage path: nothing is kept between runs.
  std::string storage_path;
  std::string cache_path;
  // Chromium's UI language, e.g. "en-US"; empty keeps the system's.
  std::string locale;
  // ARGB; a non-zero alpha paints this colour before a page draws.
  uint32_t background_color;
};

enum cef_state_t { STATE_DEFAULT = 0, STATE_ENABLED = 1, STATE_DISABLED = 2 };

struct cef_browser_settings_t {
  cef_state_t local_storage;
  cef_state_t databases;
  cef_state_t application_cache;
};

// Where a browser (or a developer tools window) is shown. With WS_CHILD in
// style and a parent, the browser is a child widget at (x, y, width, height)
// in the parent's coordinates; otherwise it is a top-level window titled
// window_name. CW_USEDEFAULT for the size leaves it to the window system.
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
constexpr uint32_t WS_CHILD = 0x40000000u;
struct cef_window_info_t {
  QWidget *parent_window;
  uint32_t style;
  int x;
  int y;
  int width;
  int height;
  std::string window_name;
};

enum cef_thread_id_t { TID_UI = 0 };

// Always -1 (this is the browser process): see the process model above.
int cef_execute_process(const cef_main_args_t &args, CefRefPtr<CefApp> app);

// Configures the engine; call once, after the Qt application object exists
// and before any browser. Returns 1, or 0 when called a second time.
int cef_initialize(const cef_main_args_t &args, const cef_settings_t &settings, CefRefPtr<CefApp> app);

// Starts creating a browser on `url` (a URL or a plain file path) and
// returns at once; client's OnAfterCreated follows from the event loop.
// Returns false when the runtime is not initialised.
bool cef_browser_host_create_browser(const cef_window_info_t &window_info, CefRefPtr<CefClient> client,
                                     const std::string &url, const cef_browser_settings_t &settings);

// The same, returning the browser (null when the runtime is not
// initialised).
CefRefPtr<CefBrowser> cef_browser_host_create_browser_sync(const cef_window_info_t &window_info,
                                                           CefRefPtr<CefClient> client, const std::string &url,
                                                           const cef_browser_settings_t &settings);

// Runs task later on the thread. Returns false when there is no event loop.
bool cef_post_task(cef_thread_id_t thread, std::function<void()> task);

// The application's own event loop is the process's loop, so nothing stops
// here: the application ends when its main window is gone.
void cef_quit_message_loop();

// Closes every browser (each client gets OnBeforeClose) and releases the
// engine's profile. Safe to call when not initialised.
void cef_shutdown();

#endif  // BROWSER_CEF_RUNTIME_H
