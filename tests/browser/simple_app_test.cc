#include "browser/simple_app.h"

#include <gtest/gtest.h>

#include "tests/browser/fake_browser.h"

namespace {

struct fake_context : CefV8Context {
  CefRefPtr<CefBrowser> browser;
  CefRefPtr<CefFrame> frame;
  CefRefPtr<CefV8Value> global = CefV8Value::MakeObject();
  CefRefPtr<CefBrowser> GetBrowser() override { return browser; }
  CefRefPtr<CefFrame> GetFrame() override { return frame; }
  CefRefPtr<CefV8Value> GetGlobal() override { return global; }
};

TEST(SimpleAppTest, OnlyLocalPagesFromTheStartDirectoryAreServed) {
  struct row {
    const char *main_url;
    const char *origin;
    bool local;
  };
  const row rows[] = {
      {"file:///srv/app/request.html", "file://", true},
      {"file:///srv/app/sub/page.html", "file://", true},
      {"file:///srv/app/my%20page.html", "file://", true},
      {"file:///srv/app/request.html", "http://evil.example", false},  // remote frame in a local page
      {"file:///srv/app/request.html", "", false},                     // opaque origin (error page, sandbox)
      {"file:///srv/other/request.html", "file://", false},
      {"file:///srv/app/../other/x.html", "file://", false},
      {"file:///srv/appx/request.html", "file://", false},
      {"file:///srv/app", "file://", false},
      {"http://srv/app/request.html", "file://", false},
      {"file://host/srv/app/request.html", "file://", false},
      {"about:blank", "file://", false},
  };
  for (const row &r : rows)
    EXPECT_EQ(SimpleApp::IsLocalPage(r.main_url, r.origin, "/srv/app"), r.local) << r.main_url << " " << r.origin;
  EXPECT_TRUE(SimpleApp::IsLocalPage("file:///srv/app/request.html", "file://", "/srv/app/"));
  EXPECT_FALSE(SimpleApp::IsLocalPage("file:///request.html", "file://", ""));
}

TEST(SimpleAppTest, InstallsPageValuesOnlyForLocalContexts) {
  auto app = std::make_shared<SimpleApp>("/srv/app");
  EXPECT_EQ(app->GetRenderProcessHandler().get(), static_cast<CefRenderProcessHandler *>(app.get()));
  EXPECT_EQ(app->GetBrowserProcessHandler().get(), static_cast<CefBrowserProcessHandler *>(app.get()));

  auto browser = std::make_shared<fake_browser>(1, false);
  browser->frame->url = "file:///srv/app/request.html";
  auto frame = std::make_shared<fake_frame>();
  auto context = std::make_shared<fake_context>();
  context->browser = browser;
  context->frame = frame;

  frame->origin = "https://site.example";
  app->OnContextCreated(browser, frame, context);
  EXPECT_TRUE(context->global->GetValues().empty());

  frame->origin = "file://";
  app->OnContextCreated(browser, frame, context);
  std::vector<std::string> names;
  for (const auto &entry : context->global->GetValues()) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"brantel", "appVersion", "sd", "system_type", "fun", "sd_export",
                                             "check_SDCard", "progress", "export_ctrl", "export_status"}));
  EXPECT_EQ(context->global->GetValue("appVersion")->GetStringValue(), "v7.12.1.2012031041");
  EXPECT_EQ(context->global->GetValue("system_type")->GetStringValue(), "windows");
  EXPECT_EQ(context->global->GetValue("fun")->GetFunctionName(), "myfunc");
  EXPECT_EQ(context->global->GetValue("check_SDCard")->GetFunctionHandler(),
            context->global->GetValue("progress")->GetFunctionHandler());
}

}  // namespace
