// The application's main window: the skinned frame with the view and the
// browser on the start page, the about page command and the title.
#ifndef SHELL_MAIN_FRAME_H
#define SHELL_MAIN_FRAME_H

#include <string>

#include "browser/simple_handler.h"
#include "shell/skin_frame_wnd.h"

class CTesselView;
class QLabel;

class CMainFrame : public CSkinFrameWnd {
  Q_OBJECT
 public:
  // about_host: the product web site's host, for the about page; empty:
  // the program's own about page. pages_dir: the start pages' folder.
  CMainFrame(std::string about_host, std::string pages_dir);
  // Ends the browser runtime.
  ~CMainFrame() override;

  // The process-wide browser client; none before the first frame.
  static const CefRefPtr<SimpleHandler> &Handler();

  // The start page in dir: "request.html" when a network is up, else
  // "Error.html", as a plain path.
  static std::string StartPage(const std::string &dir, bool network_alive);
  std::string AboutUrl() const;
  // The about page's own window, while it is open.
  QWidget *AboutWindow() const;
  CTesselView *View() const { return m_pView; }

  void OnSize(int type, int cx, int cy) override;

 protected:
  void OnCommand(int id) override;
  // Closing while an export runs asks first: stop after the current file
  // (the window closes, the program ends once the file is complete) or
  // keep exporting (the window stays).
  void closeEvent(QCloseEvent *event) override;

 private:
  // The window's creation: icon and browser. Returns -1 on failure.
  int OnCreate();

  // Opens the about page in a window of its own (the export page stays as
  // it is), or raises the one already open.
  void ShowAbout();

  // Shown over the browser from the window's first paint until the start
  // page has loaded: the window is never a blank white while the engine
  // starts.
  QLabel *m_loading = nullptr;
  std::string m_aboutHost;
  std::string m_pagesDir;
  CTesselView *m_pView = nullptr;
  CefRefPtr<CefBrowser> m_about;
};

#endif  // SHELL_MAIN_FRAME_H
