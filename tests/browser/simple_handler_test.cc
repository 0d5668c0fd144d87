/*
 * Tests how the browser's client handler reacts to load errors, context menus, navigations,
 * opening and closing browsers, and downloads. The tests call the handler directly and then read
 * what the fakes recorded, such as loaded strings, reloads or the save path. OnAfterCreated and
 * OnBeforeClose decide which browser is the main one, and the start page menu item depends on
 * that, so its test registers a browser before asking for menus. The count of open browsers is
 * static and outlives a single handler, so a test that opens browsers also closes them.
 */
#include "browser/simple_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/browser/fake_browser.h"
#include "tests/support/temp_dir.h"

namespace {

struct menu_params : CefContextMenuParams {
  explicit menu_params(int flags) : flags(flags) {}
  int flags;
  int GetTypeFlags() const override { return flags; }
};

// Runs the body with the current directory set to a fresh directory.
class in_temp_dir {
 public:
  // old_ is read in the initialiser list, before the body changes the directory; read afterwards
  // it would hold the temporary path.
  in_temp_dir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  // The destructor body runs before dir_ is destroyed, so the process has already left the
  // directory when its owner goes away.
  ~in_temp_dir() { std::filesystem::current_path(old_); }
  const std::string &path() const { return dir_.path(); }

 private:
  test_support::temp_dir dir_;
  std::filesystem::path old_;
};

TEST(SimpleHandlerTest, ErrorPageShowsEscapedUrlTextAndCode) {
  EXPECT_EQ(SimpleHandler::ErrorPageHtml("file:///a/b.html", "ERR_FILE_NOT_FOUND", -6),
            "<html><body bgcolor=\"white\"><h2>Failed to load URL file:///a/b.html with error ERR_FILE_NOT_FOUND "
            "(-6).</h2></body></html>");
  // Address and error text both carry markup here, since both end up in the page. Angle brackets,
  // the ampersand and both kinds of quote must come out as entities.
  const std::string html =
      SimpleHandler::ErrorPageHtml("http://x/?q=<script>alert('1')</script>&a=\"b\"", "<b>bad</b>", -105);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("http://x/?q=&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;a=&quot;b&quot;"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;bad&lt;/b&gt; (-105)"), std::string::npos);
}

TEST(SimpleHandlerTest, FailedLoadShowsErrorPageUnlessAborted) {
  auto handler = std::make_shared<SimpleHandler>();
  auto browser = std::make_shared<fake_browser>(1, false);
  // An aborted load leaves the current page in place: no error page may replace it.
  handler->OnLoadError(browser, browser->frame, -3, "ERR_ABORTED", "file:///x.html");
  EXPECT_TRUE(browser->frame->loaded_strings.empty());

  handler->OnLoadError(browser, browser->frame, -6, "ERR_FILE_NOT_FOUND", "file:///x.html");
  ASSERT_EQ(browser->frame->loaded_strings.size(), 1u);
  EXPECT_EQ(browser->frame->loaded_strings[0].first,
            SimpleHandler::ErrorPageHtml("file:///x.html", "ERR_FILE_NOT_FOUND", -6));
  // The error page is loaded under the address that failed, so the frame keeps that address and
  // not one of its own.
  EXPECT_EQ(browser->frame->loaded_strings[0].second, "file:///x.html");
}

TEST(SimpleHandlerTest, ContextMenuOffersDevToolsOnlyWithDebugMarker) {
  in_temp_dir dir;
  auto handler = std::make_shared<SimpleHandler>();
  auto browser = std::make_shared<fake_browser>(1, false);
  // Fills a menu with two default items, lets the handler change it and returns each item as
  // "id:label". The default items show whether the handler cleared the menu or left it alone.
  auto labels = [&](int flags) {
    CefMenuModel model;
    model.AddItem(-1, "Back");
    model.AddItem(-2, "Copy");
    handler->OnBeforeContextMenu(browser, browser->frame, menu_params(flags), model);
    std::vector<std::string> out;
    for (const auto &item : model.Items()) out.push_back(std::to_string(item.command_id) + ":" + item.label);
    return out;
  };
  using list = std::vector<std::string>;
  EXPECT_EQ(labels(CM_TYPEFLAG_PAGE), (list{"0:Refresh"}));
  EXPECT_EQ(labels(CM_TYPEFLAG_LINK), (list{"-1:Back", "-2:Copy"}));  // neither page nor frame: untouched

  // The marker is looked up in the current directory each time a menu opens: the same handler gave
  // no DevTools item a moment ago and offers it now.
  std::ofstream(dir.path() + "/debug").put('\n');
  // The type flags are tested as bits, so a frame click that also has a selection still gets the
  // handler's menu.
  EXPECT_EQ(labels(CM_TYPEFLAG_FRAME | CM_TYPEFLAG_SELECTION), (list{"0:Refresh", "1:&Show DevTools"}));
  std::filesystem::remove(dir.path() + "/debug");
  // Only the existence of the name counts; a directory called debug works as well as a file.
  std::filesystem::create_directory(dir.path() + "/debug");
  EXPECT_EQ(labels(CM_TYPEFLAG_PAGE), (list{"0:Refresh", "1:&Show DevTools"}));

  menu_params page(CM_TYPEFLAG_PAGE);
  EXPECT_TRUE(handler->OnContextMenuCommand(browser, browser->frame, page, SimpleHandler::kCommandReload));
  EXPECT_EQ(browser->reloads, 1);
  EXPECT_TRUE(handler->OnContextMenuCommand(browser, browser->frame, page, SimpleHandler::kCommandDevTools));
  EXPECT_EQ(browser->host->dev_tools_shown, 1);
  EXPECT_EQ(browser->host->dev_tools_window.style, 0x16CF0000u);
  EXPECT_EQ(browser->host->dev_tools_window.window_name, "DevTools");
  EXPECT_EQ(browser->host->dev_tools_window.x, CW_USEDEFAULT);
  // False for an unknown id leaves the command to CEF's default handling.
  EXPECT_FALSE(handler->OnContextMenuCommand(browser, browser->frame, page, 7));
}

TEST(SimpleHandlerTest, ContextMenuLeadsBackToTheStartPage) {
  auto handler = std::make_shared<SimpleHandler>("/srv/app/request.html");
  auto browser = std::make_shared<fake_browser>(1, false);
  // Makes this browser the main one; the start page item is offered for that browser only.
  handler->OnAfterCreated(browser);
  auto commands = [&](const std::shared_ptr<fake_browser> &b) {
    CefMenuModel model;
    handler->OnBeforeContextMenu(b, b->frame, menu_params(CM_TYPEFLAG_PAGE), model);
    std::vector<int> out;
    for (const auto &item : model.Items()) out.push_back(item.command_id);
    return out;
  };
  using list = std::vector<int>;
  // The fragment does not count: request.html#top is still the start page, so there is nothing to
  // go back to.
  browser->frame->url = "file:///srv/app/request.html#top";
  EXPECT_EQ(commands(browser), (list{SimpleHandler::kCommandReload}));
  browser->frame->url = "http://product.example/about/index.html";  // or an error page under that address
  EXPECT_EQ(commands(browser), (list{SimpleHandler::kCommandReload, SimpleHandler::kCommandStartPage}));
  // Other windows (popups, the about window) have no export page to go back to.
  auto popup = std::make_shared<fake_browser>(2, true);
  popup->frame->url = "http://product.example/";
  EXPECT_EQ(commands(popup), (list{SimpleHandler::kCommandReload}));
  // This browser is not flagged as a popup, so checking that flag alone would not be enough to
  // leave the item out.
  auto about = std::make_shared<fake_browser>(3, false);
  about->frame->url = "qrc:/shell/about.html";
  EXPECT_EQ(commands(about), (list{SimpleHandler::kCommandReload}));

  EXPECT_TRUE(handler->OnContextMenuCommand(browser, browser->frame, menu_params(CM_TYPEFLAG_PAGE),
                                            SimpleHandler::kCommandStartPage));
  // The start page is loaded with the path exactly as the constructor received it, not turned into
  // a file address.
  EXPECT_EQ(browser->frame->loaded_urls, (std::vector<std::string>{"/srv/app/request.html"}));
  // Takes the browser out of the static open count again, so later tests are not affected.
  handler->OnBeforeClose(browser);
}

// A true result from OnBeforeBrowse cancels the navigation. Neither browser was announced through
// OnAfterCreated, so the verdict cannot depend on that registration.
TEST(SimpleHandlerTest, FramesAndPopupsKeptFromLocalFilesOutsideTheStartDirectory) {
  auto handler = std::make_shared<SimpleHandler>("/srv/app/request.html");
  auto main = std::make_shared<fake_browser>(1, false);
  auto popup = std::make_shared<fake_browser>(2, true);
  struct row {
    // Refers to main or popup above, which therefore have to outlive the table.
    const std::shared_ptr<fake_browser> &browser;
    const char *url;
    bool main_frame;
    bool refused;
  };
  const row rows[] = {
      {main, "file:///srv/other/x.html", false, true},
      {main, "file:///srv/app/../other/x.html", false, true},
      {main, "file:///etc/hostname", false, true},
      {popup, "file:///srv/other/x.html", true, true},
      {main, "file:///srv/other/x.html", true, false},  // the main document itself: served nothing there
      {main, "file:///srv/app/sub/x.html", false, false},
      {popup, "file:///srv/app/popup.html", true, false},
      {main, "http://127.0.0.1:8080/remote.html", false, false},
      {main, "about:blank", false, false},
  };
  for (const row &r : rows)
    EXPECT_EQ(handler->OnBeforeBrowse(r.browser, r.url, r.main_frame), r.refused) << r.url << " " << r.main_frame;
  // A handler built without a start page has no directory to compare with and refuses nothing.
  EXPECT_FALSE(std::make_shared<SimpleHandler>()->OnBeforeBrowse(main, "file:///srv/other/x.html", false));
}

TEST(SimpleHandlerTest, TracksMainBrowserPopupsAndOpenCount) {
  auto handler = std::make_shared<SimpleHandler>();
  auto main = std::make_shared<fake_browser>(1, false);
  auto popup1 = std::make_shared<fake_browser>(2, true);
  auto popup2 = std::make_shared<fake_browser>(3, true);
  // The count may already include browsers from elsewhere in the process, so the checks below use
  // differences from this value.
  const int base = SimpleHandler::OpenBrowserCount();

  EXPECT_EQ(handler->GetBrowser(), nullptr);
  handler->OnAfterCreated(main);
  handler->OnAfterCreated(popup1);
  handler->OnAfterCreated(popup2);
  EXPECT_EQ(handler->GetBrowser(), main);
  EXPECT_EQ(handler->PopupCount(), 2u);
  EXPECT_EQ(SimpleHandler::OpenBrowserCount(), base + 3);

  handler->OnBeforeClose(popup1);  // a popup closes: the main browser stays
  EXPECT_EQ(handler->PopupCount(), 1u);
  EXPECT_EQ(handler->GetBrowser(), main);

  // Closing the main browser clears the pointer but must not touch the popup: of three opened
  // browsers two are now closed, which leaves base + 1.
  handler->OnBeforeClose(main);  // the main browser closes while a popup is open
  EXPECT_EQ(handler->GetBrowser(), nullptr);
  EXPECT_EQ(SimpleHandler::OpenBrowserCount(), base + 1);

  handler->OnBeforeClose(popup2);
  EXPECT_EQ(handler->PopupCount(), 0u);
  EXPECT_EQ(SimpleHandler::OpenBrowserCount(), base);
}

TEST(SimpleHandlerTest, DownloadAsksWhereToSaveUnderSuggestedName) {
  struct item : CefDownloadItem {
    std::string GetURL() const override { return "http://x/file.bin"; }
    std::string GetSuggestedFileName() const override { return "file.bin"; }
  } download;
  struct callback : CefBeforeDownloadCallback {
    std::string path;
    bool dialog = false;
    // The comma joins two assignments, so the path and the dialog flag are both recorded.
    void Continue(const std::string &p, bool show) override { path = p, dialog = show; }
  } cb;
  auto handler = std::make_shared<SimpleHandler>();
  handler->OnBeforeDownload(std::make_shared<fake_browser>(1, false), download, "file.bin", cb);
  // The path is the bare suggested name without a directory; the dialog flag below lets the user
  // choose the place.
  EXPECT_EQ(cb.path, "file.bin");
  EXPECT_TRUE(cb.dialog);
}

}  // namespace
