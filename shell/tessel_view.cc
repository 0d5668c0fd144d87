/*
 * Keeps the main browser's window stretched over the whole view, placing it again at each resize
 * and doing nothing while the browser or its window does not exist yet.
 */
#include "shell/tessel_view.h"

#include "browser/cef_runtime.h"
#include "shell/main_frame.h"

CTesselView::CTesselView(QWidget *parent) : QWidget(parent) {}

void CTesselView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  FitBrowser();
}

void CTesselView::FitBrowser() {
  CefRefPtr<CefBrowser> browser = CMainFrame::Handler() ? CMainFrame::Handler()->GetBrowser() : nullptr;
  if (!browser) return;
  QWidget *window = browser->GetHost()->GetWindowHandle();
  if (window == nullptr) return;
  const skin_rect r = BrowserRect(width(), height());
  window->setGeometry(r.left, r.top, r.width(), r.height());
}
