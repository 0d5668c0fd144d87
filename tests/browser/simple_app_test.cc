/*
 * Tests which pages count as local and what a page's script context is given as a result. One test
 * runs IsLocalPage over a table of frame address, main address and origin. The other drives
 * OnContextCreated with fake objects and reads the values back from the context's global object.
 * It uses the same global for a refused and then an accepted call, so the refused call has to come
 * first.
 */
#include "browser/simple_app.h"

#include <gtest/gtest.h>

#include "tests/browser/fake_browser.h"

namespace {

// The global is made together with the context and kept for its lifetime, so values set by one
// call are still there at the next.
struct fake_context : CefV8Context {
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefFrame> frame;
  CefRefPtr<CefV8Value> global = CefV8Value::MakeObject();
  CefRefPtr<CefBrowser> GetBrowser() override { return browser; }
  CefRefPtr<CefFrame> GetFrame() override { return frame; }
  CefRefPtr<CefV8Value> GetGlobal() override { return global; }
};

TEST(SimpleAppTest, OnlyLocalPagesFromTheStartDirectoryAreServed) {
  const char *start = "file:///srv/app/request.html";
  struct row {
    const char *frame_url;
    const char *main_url;
    const char *origin;
    bool local;
  };
  // The path is judged as a directory, not as a text prefix: /srv/app/../other/x.html resolves to
  // /srv/other/x.html and is refused, and so is /srv/appx, although it begins with the same
  // letters.
  const row rows[] = {
      {start, start, "file://", true},
      {"file:///srv/app/sub/page.html", start, "file://", true},
      {"file:///srv/app/my%20page.html", "file:///srv/app/sub/page.html", "file://", true},
      {start, start, "http://evil.example", false},  // remote frame in a local page
      {start, start, "", false},                     // opaque origin (error page, sandbox)
      {"file:///srv/other/request.html", "file:///srv/other/request.html", "file://", false},
      {"file:///srv/other/x.html", start, "file://", false},  // outside file framed by the start page
      {start, "file:///srv/other/x.html", "file://", false},  // start page framed by an outside file
      {start, "http://evil.example/", "file://", false},
      {"file:///srv/app/../other/x.html", start, "file://", false},
      {"file:///srv/appx/request.html", start, "file://", false},
      {"file:///srv/app", start, "file://", false},
      {"http://srv/app/request.html", start, "file://", false},
      {"file://host/srv/app/request.html", start, "file://", false},
      {"about:blank", start, "file://", false},
  };
  for (const row &r : rows)
    EXPECT_EQ(SimpleApp::IsLocalPage(r.frame_url, r.main_url, r.origin, "/srv/app"), r.local)
        << r.frame_url << " in " << r.main_url << " " << r.origin;
  EXPECT_TRUE(SimpleApp::IsLocalPage(start, start, "file://", "/srv/app/"));
  // With an empty start directory no page is local, not even one directly under the root.
  EXPECT_FALSE(SimpleApp::IsLocalPage("file:///request.html", "file:///request.html", "file://", ""));
}

TEST(SimpleAppTest, InstallsPageValuesOnlyForLocalContexts) {
  auto app = std::make_shared<SimpleApp>("/srv/app");
  EXPECT_EQ(app->GetRenderProcessHandler().get(), static_cast<CefRenderProcessHandler *>(app.get()));
  EXPECT_EQ(app->GetBrowserProcessHandler().get(), static_cast<CefBrowserProcessHandler *>(app.get()));

  auto browser = std::make_shared<fake_browser>(1, false);
  browser->frame->url = "file:///srv/app/request.html";
  auto frame = std::make_shared<fake_frame>();
  frame->url = "file:///srv/app/sub.html";
  auto context = std::make_shared<fake_context>();
  context->browser = browser;
  context->frame = frame;

  // Both addresses lie under /srv/app, so the origin alone causes the refusal here.
  frame->origin = "https://site.example";
  app->OnContextCreated(browser, frame, context);
  EXPECT_TRUE(context->global->GetValues().empty());

  frame->origin = "file://";
  app->OnContextCreated(browser, frame, context);
  std::vector<std::string> names;
  for (const auto &entry : context->global->GetValues()) names.push_back(entry.first);
  // Whole vectors are compared, so a missing, extra or reordered name fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"brantel", "appVersion", "sd", "system_type", "fun", "pick_copy_folder",
                                             "sd_export", "sd_export_selected", "check_SDCard", "progress", "export_ctrl",
                                             "export_status", "export_cancel", "open_folder", "eject_card", "list_card",
                                             "exported_before", "thumbnail", "preview"}));
  EXPECT_EQ(context->global->GetValue("appVersion")->GetStringValue(), "v7.12.1.2012031041");
  EXPECT_EQ(context->global->GetValue("system_type")->GetStringValue(), "linux");
  // The property is called fun but the function in it is named myfunc. CEF passes the function's
  // own name to the handler.
  EXPECT_EQ(context->global->GetValue("fun")->GetFunctionName(), "myfunc");
  // Both functions share one handler object, which can tell the calls apart by the name CEF passes
  // in.
  EXPECT_EQ(context->global->GetValue("check_SDCard")->GetFunctionHandler(),
            context->global->GetValue("progress")->GetFunctionHandler());
}

}  // namespace
