#include "browser/simple_app.h"

#include <QDir>
#include <QUrl>

#include "browser/page_bridge.h"

SimpleApp::SimpleApp(std::string start_dir) : start_dir_(std::move(start_dir)) {}

void SimpleApp::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) {
  if (!IsLocalPage(browser->GetMainFrame()->GetURL(), frame->GetSecurityOrigin(), start_dir_)) return;
  page_bridge_install(context->GetGlobal());
}

bool SimpleApp::IsLocalPage(const std::string &main_url, const std::string &frame_origin,
                            const std::string &start_dir) {
  if (frame_origin != "file://" || start_dir.empty()) return false;
  const QUrl url(QString::fromStdString(main_url), QUrl::StrictMode);
  if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty()) return false;
  const QString page = QDir::cleanPath(url.toLocalFile());
  QString root = QDir::cleanPath(QString::fromStdString(start_dir));
  if (!root.endsWith('/')) root += '/';
  return page.startsWith(root) && page.size() > root.size();
}
