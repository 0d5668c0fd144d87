/*
 * Decides, whenever a script context is created, whether its page gets the bridge: the frame's
 * address, the main frame's address and the frame's origin must all pass before anything is
 * installed on the context's global object.
 */
#include "browser/simple_app.h"

#include <QDir>
#include <QUrl>

#include "browser/page_bridge.h"

SimpleApp::SimpleApp(std::string start_dir) : start_dir_(std::move(start_dir)) {}

void SimpleApp::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context) {
  if (!IsLocalPage(frame->GetURL(), browser->GetMainFrame()->GetURL(), frame->GetSecurityOrigin(), start_dir_)) return;
  page_bridge_install(context->GetGlobal());
}

bool SimpleApp::IsLocalPage(const std::string &frame_url, const std::string &main_url, const std::string &frame_origin,
                            const std::string &start_dir) {
  return frame_origin == "file://" && IsInStartDirectory(frame_url, start_dir) &&
         IsInStartDirectory(main_url, start_dir);
}

bool SimpleApp::IsInStartDirectory(const std::string &url_text, const std::string &start_dir) {
  if (start_dir.empty()) return false;
  QString root = QDir::cleanPath(QString::fromStdString(start_dir));
  // The closing slash makes the prefix test end at a name boundary: with root /a/b/, the page
  // /a/bc/x.html does not match. cleanPath has removed it, except for the root directory.
  if (!root.endsWith('/')) root += '/';
  const QUrl url(QString::fromStdString(url_text), QUrl::StrictMode);
  if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty()) return false;
  const QString page = QDir::cleanPath(url.toLocalFile());
  return page.startsWith(root) && page.size() > root.size();
}
