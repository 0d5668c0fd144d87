/*
 * Builds the main window around a browser: construction creates the view, picks a start page by
 * the state of the network, and lays a loading label over the browser until the first load ends.
 * The handler is shared by the main and about browsers and is kept outside the window object.
 * Closing first settles a running export, then closes the about window, and the window's
 * destruction shuts the browser runtime down.
 */
#include "shell/main_frame.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWebEngineView>

#include "browser/cef_runtime.h"
#include "browser/page_bridge.h"
#include "core/printf_ex.h"
#include "shell/network_check.h"
#include "shell/tessel_view.h"

PRINTF_EX_MODULE(g_px, "app.shell.main_frame");

namespace {
// Built on first use and kept for the life of the process, so it can still hold a browser when
// OnCreate runs again.
CefRefPtr<SimpleHandler> &handler_ref() {
  static CefRefPtr<SimpleHandler> handler;
  return handler;
}
}  // namespace

CMainFrame::CMainFrame(std::string about_host, std::string pages_dir)
    : m_aboutHost(std::move(about_host)), m_pagesDir(std::move(pages_dir)) {
  // An accepted close deletes the window and so runs the destructor; the object must therefore be
  // created with new.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("orvale"));
  resize(3500, 2500);
  FitToScreen();
  // Comes last because it reads m_pagesDir and the window's size.
  OnCreate();
}

CMainFrame::~CMainFrame() { cef_shutdown(); }

const CefRefPtr<SimpleHandler> &CMainFrame::Handler() { return handler_ref(); }

int CMainFrame::OnCreate() {
  setWindowIcon(QIcon(QStringLiteral(":/shell/orvale.png")));
  m_pView = new CTesselView(ClientArea());
  SetView(m_pView);
  CefRefPtr<SimpleHandler> &handler = handler_ref();
  // A browser that already exists is kept. This return leaves the loading label uncreated, so
  // OnSize tests for it.
  if (handler && handler->GetBrowser()) return 0;
  const std::string url = StartPage(m_pagesDir, IsNetworkAlive());
  // A missing page is only logged; the browser is created all the same.
  if (!QFileInfo::exists(QString::fromStdString(url)))
    PX_STAMP(g_px, PX_ERR, "main_frame", "[%s] err: CMainFrame::OnCreate() start page [%s] is missing. %s:%d\r\n",
             url.c_str());
  handler = std::make_shared<SimpleHandler>(url);
  m_loading = new QLabel(tr("Loading…"), ClientArea());
  m_loading->setObjectName(QStringLiteral("loading"));
  m_loading->setAlignment(Qt::AlignCenter);
  m_loading->setAutoFillBackground(true);
  m_loading->setStyleSheet(QStringLiteral("background: white; color: #52606d; font-size: 16pt;"));
  m_loading->setGeometry(ClientArea()->rect());

  const skin_rect client = skin_client_rect(width(), height());
  const skin_rect place = CTesselView::BrowserRect(client.width(), client.height());
  const cef_window_info_t window{ClientArea(), 0x56010000u, place.left, place.top, place.width(), place.height(),
                                 std::string()};
  const cef_browser_settings_t settings{STATE_ENABLED, STATE_ENABLED, STATE_DISABLED};
  CefRefPtr<CefBrowser> browser = cef_browser_host_create_browser_sync(window, handler, url, settings);
  if (browser) {
    // loadFinished also fires for a load that failed, so the label does not stay over an error
    // page.
    if (auto *web = qobject_cast<QWebEngineView *>(browser->GetHost()->GetWindowHandle()))
      connect(web, &QWebEngineView::loadFinished, m_loading, &QLabel::hide);
    // The browser's widget is created after the label and would otherwise cover it.
    m_loading->raise();
    // The window usually takes its size before the browser exists; fit the
    // browser to the view once it does, so the page is not laid out for the
    // creation size.
    QPointer<CTesselView> view = m_pView;
    // The QPointer turns null if the view is deleted before the task runs, so a late task does
    // nothing.
    cef_post_task(TID_UI, [view]() {
      if (view) view->FitBrowser();
    });
  }
  return 0;
}

std::string CMainFrame::StartPage(const std::string &dir, bool network_alive) {
  return dir + (network_alive ? "/request.html" : "/Error.html");
}

std::string CMainFrame::AboutUrl() const {
  if (m_aboutHost.empty()) return "qrc:/shell/about.html";
  return "http://" + m_aboutHost + "/about/index.html?v3.7.1.1607051739";
}

QWidget *CMainFrame::AboutWindow() const { return m_about ? m_about->GetHost()->GetWindowHandle() : nullptr; }

void CMainFrame::ShowAbout() {
  // An about window that is still open is brought to the front instead of a second one being made.
  if (QWidget *open = AboutWindow()) {
    open->raise();
    open->activateWindow();
    return;
  }
  // With no parent given, this browser gets a top-level window of its own, so closeEvent has to
  // close it explicitly.
  const cef_window_info_t window{nullptr, 0x16CF0000u, CW_USEDEFAULT, CW_USEDEFAULT, 760, 560, "About orvale"};
  m_about = cef_browser_host_create_browser_sync(window, handler_ref(), AboutUrl(), cef_browser_settings_t{});
}

void CMainFrame::OnCommand(int id) {
  // The base class gets the command as well, whether or not it was the about button.
  if (id == kButtonAbout && handler_ref()) ShowAbout();
  CSkinFrameWnd::OnCommand(id);
}

void CMainFrame::OnSize(int type, int cx, int cy) {
  CSkinFrameWnd::OnSize(type, cx, cy);
  // The button's place depends on the client width, so it is worked out again from cx at each size
  // change.
  SetButtonRect(kButtonAbout, skin_button_rect(kButtonAbout, cx));
  if (m_loading) m_loading->setGeometry(ClientArea()->rect());
  if (type == SIZE_RESTORED || type == SIZE_MAXIMIZED) PaintSkin();
}

void CMainFrame::closeEvent(QCloseEvent *event) {
  if (page_bridge_export_running()) {
    QMessageBox box(QMessageBox::Question, tr("Export running"),
                    tr("An export is running. Stop it after the file being written (what is written stays "
                       "playable) and close, or keep exporting?"),
                    QMessageBox::NoButton, this);
    QPushButton *stop = box.addButton(tr("Stop after the current file"), QMessageBox::AcceptRole);
    QPushButton *keep = box.addButton(tr("Keep exporting"), QMessageBox::RejectRole);
    // Enter and Escape both keep the export, so stopping it takes a deliberate click.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    if (box.clickedButton() != stop) {
      // Ignoring the event keeps the window open; the export and the about window are left as they
      // were.
      event->ignore();
      return;
    }
    page_bridge_cancel_export();
  }
  // The about window goes with the main window.
  if (m_about) m_about->GetHost()->CloseBrowser(true);
  CSkinFrameWnd::closeEvent(event);
}
