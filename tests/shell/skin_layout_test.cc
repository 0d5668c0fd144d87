/*
 * Checks window geometry, locale choice, browser settings, start-page lookup and the settings
 * takeover against literal expected values. The geometry and locale tests are mostly tables: each
 * row goes through one or two functions that take plain numbers or strings, so no window is
 * created. The start-page and settings tests work on real files in a temporary folder. The
 * settings test also redirects QSettings for the whole process, so its setup must come before the
 * first QSettings object and its last line puts the path back.
 */
#include "shell/skin_layout.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>

#include "browser/app_places.h"
#include "shell/app_files.h"
#include "shell/locale_choice.h"
#include "shell/skin_image_cache.h"
#include "shell/main_frame.h"
#include "shell/tessel_app.h"
#include "shell/tessel_view.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(SkinLayoutTest, ButtonsAtMinimumWidth) {
  struct row {
    int id;
    skin_rect rect;
  };
  // With W = 951 the buttons hang off the right edge: close spans W - 30 to W - 10, maximise W -
  // 52 to W - 30, minimise W - 74 to W - 52, about W - 96 to W - 76. Maximise and minimise are 22
  // wide and touch their right neighbour; about is 20 wide and leaves a gap of 2 (875 to 877).
  const row rows[] = {
      {kButtonClose, {921, 8, 941, 28}},
      {kButtonMaximize, {899, 8, 921, 28}},
      {kButtonMinimize, {877, 8, 899, 28}},
      {kButtonAbout, {855, 8, 875, 28}},
  };
  for (const row &r : rows) EXPECT_EQ(skin_button_rect(r.id, 951), r.rect) << r.id;
  // A 20 by 20 square at W - 35, which is 5 left of and 3 above the close button's place in the
  // table.
  EXPECT_EQ(skin_button_initial_rect(951), (skin_rect{916, 5, 936, 25}));
  // The minimise button's right edge (W - 52) belongs to the maximise button.
  EXPECT_FALSE(skin_button_rect(kButtonMinimize, 951).contains(899, 10));
  EXPECT_TRUE(skin_button_rect(kButtonMaximize, 951).contains(899, 10));
}

TEST(SkinLayoutTest, DefaultHitTestAndClientArea) {
  struct row {
    int x, y;
    bool maximized;
    int hit;
  };
  // The resize border is 3 pixels: x = 948 (951 - 3) is the first column of the right border and y
  // = 678 (681 - 3) the first row of the bottom one. The caption runs from y = 3 to 37. Maximised,
  // the border is gone, so the corner (0, 0) is caption and (0, 300) client. The far edge is
  // exclusive: x = 951 is already outside.
  const row rows[] = {
      {0, 0, false, HTTOPLEFT},     {950, 0, false, HTTOPRIGHT},    {0, 680, false, HTBOTTOMLEFT},
      {950, 680, false, HTBOTTOMRIGHT}, {1, 300, false, HTLEFT},     {948, 300, false, HTRIGHT},
      {400, 2, false, HTTOP},       {400, 678, false, HTBOTTOM},    {400, 3, false, HTCAPTION},
      {400, 37, false, HTCAPTION},  {400, 38, false, HTCLIENT},     {0, 0, true, HTCAPTION},
      {0, 300, true, HTCLIENT},     {-1, 5, false, HTNOWHERE},      {951, 5, false, HTNOWHERE},
  };
  for (const row &r : rows) EXPECT_EQ(skin_default_hit_test(r.x, r.y, 951, 681, r.maximized), r.hit) << r.x << "," << r.y;
  // The same limits as in the hit test: 3 pixels off the left, right and bottom, 38 off the top.
  EXPECT_EQ(skin_client_rect(951, 681), (skin_rect{3, 38, 948, 678}));
  EXPECT_EQ(skin_icon_hit_rect(16, 16), (skin_rect{15, 13, 31, 29}));
}

TEST(SkinLayoutTest, BackgroundPiecesInDrawingOrder) {
  const int w = 1000, h = 700, iw = 160, ih = 120;
  const auto pieces = skin_background_pieces(w, h, iw, ih);
  // The order matters because later pieces paint over earlier ones. The bottom strip spans the
  // full width and the two 38 by 38 corners then cover its ends; the top band is stretched from a
  // slice 5 pixels wide and the 50-pixel caps then cover its ends. Far edges are measured from the
  // right and bottom: 962 = 1000 - 38 in the window, 122 = 160 - 38 in the image. The sides fill
  // what is left between the corners, 700 - 2 * 38 = 624.
  const skin_piece expected[] = {
      {skin_rect_xywh(0, 697, 1000, 3), skin_rect_xywh(38, 117, 3, 3), false},
      {skin_rect_xywh(962, 662, 38, 38), skin_rect_xywh(122, 82, 38, 38), false},
      {skin_rect_xywh(0, 662, 38, 38), skin_rect_xywh(0, 82, 38, 38), false},
      {skin_rect_xywh(0, 38, 3, 624), skin_rect_xywh(0, 38, 3, 3), false},
      {skin_rect_xywh(997, 38, 3, 624), skin_rect_xywh(157, 38, 3, 3), false},
      {skin_rect_xywh(0, 0, 1000, 38), skin_rect_xywh(50, 0, 5, 38), false},
      {skin_rect_xywh(0, 0, 50, 38), skin_rect_xywh(0, 0, 50, 38), true},
      {skin_rect_xywh(950, 0, 50, 38), skin_rect_xywh(110, 0, 50, 38), true},
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].dst, expected[i].dst) << "piece " << i;
    EXPECT_EQ(pieces[i].src, expected[i].src) << "piece " << i;
    EXPECT_EQ(pieces[i].unscaled, expected[i].unscaled) << "piece " << i;
  }
}

// The frame is limited to the last one in the strip: with both flags set it is 2 of three frames,
// 1 of two, and 0 when there is only one. The first flag without the second leaves frame 0.
TEST(SkinLayoutTest, ButtonFrameFollowsStateAndStripLength) {
  EXPECT_EQ(skin_button_frame(false, false, 3), 0);
  EXPECT_EQ(skin_button_frame(false, true, 3), 1);
  EXPECT_EQ(skin_button_frame(true, true, 3), 2);
  EXPECT_EQ(skin_button_frame(true, false, 2), 0);
  EXPECT_EQ(skin_button_frame(true, true, 2), 1);
  EXPECT_EQ(skin_button_frame(true, true, 1), 0);
}

TEST(SkinLayoutTest, WindowsFitTheScreen) {
  const skin_rect screen = skin_rect_xywh(0, 0, 1600, 1000);
  struct row {
    skin_rect window;
    skin_rect fit;
  };
  // A window is shrunk to the screen first where it is too large, then moved. The third row keeps
  // its size and ends at the far edges: left 1600 - 1000 = 600, top 1000 - 700 = 300. In the last
  // row the width becomes 1600, which forces left from 200 to 0, while top stays 100.
  const row rows[] = {
      {skin_rect_xywh(0, 0, 3500, 2500), screen},                                    // the creation size
      {skin_rect_xywh(100, 50, 1000, 700), skin_rect_xywh(100, 50, 1000, 700)},      // fits: unchanged
      {skin_rect_xywh(900, 600, 1000, 700), skin_rect_xywh(600, 300, 1000, 700)},    // moved back on screen
      {skin_rect_xywh(-50, -20, 1000, 700), skin_rect_xywh(0, 0, 1000, 700)},        // caption above the top
      {skin_rect_xywh(200, 100, 1800, 700), skin_rect_xywh(0, 100, 1600, 700)},      // too wide
  };
  for (const row &r : rows) EXPECT_EQ(skin_fit_window(r.window, screen), r.fit) << r.window.left << "," << r.window.top;
  // A screen whose available area does not start at the origin (a panel on the left).
  EXPECT_EQ(skin_fit_window(skin_rect_xywh(0, 0, 3500, 2500), skin_rect_xywh(48, 0, 1552, 1000)),
            skin_rect_xywh(48, 0, 1552, 1000));
}

TEST(SkinLayoutTest, BrowserCoversTheViewExactly) {
  EXPECT_EQ(CTesselView::BrowserRect(945, 640), skin_rect_xywh(0, 0, 945, 640));
  EXPECT_EQ(CMainFrame::StartPage("/run", true), "/run/request.html");
  EXPECT_EQ(CMainFrame::StartPage("/run", false), "/run/Error.html");
}

TEST(LocaleChoiceTest, SystemLanguageToBrowserLocale) {
  struct row {
    const char *posix;
    int id;
    const char *locale;
  };
  // Encoding and modifier suffixes (.UTF-8, @euro) do not count. A region without a browser locale
  // of its own falls back to its language, so de_AT keeps its id 3079 but gives "de"; zh_HK shares
  // zh-TW and zh_SG shares zh-CN. Names that are not a known language, such as C or xx_YY, end at
  // 1033 and en-US.
  const row rows[] = {
      {"zh_CN.UTF-8", 2052, "zh-CN"}, {"zh_TW", 1028, "zh-TW"},   {"zh_HK", 3076, "zh-TW"},
      {"pt_PT.UTF-8", 3094, "pt"},    {"pt_BR", 1046, "pt-BR"},   {"en_US.UTF-8", 1033, "en-US"},
      {"en_GB.UTF-8", 2057, "en-GB"}, {"de_DE@euro", 1031, "de"}, {"de_AT", 3079, "de"},
      {"en_AU", 3081, "en-US"},       {"fr_CA", 3084, "fr"},      {"es_MX", 2058, "es"},
      {"zh_SG", 4100, "zh-CN"},
      {"fr_FR", 1036, "fr"},          {"ja_JP", 1041, "ja"},      {"ko_KR", 1042, "ko"},
      {"ar_SA", 1025, "ar"},          {"da_DK", 1030, "da"},      {"es_ES", 1034, "es"},
      {"it_IT", 1040, "it"},          {"it", 1040, "it"},         {"C", 1033, "en-US"},
      {"POSIX", 1033, "en-US"},       {"xx_YY", 1033, "en-US"},
  };
  for (const row &r : rows) {
    EXPECT_EQ(system_language_id(r.posix), r.id) << r.posix;
    // Takes the id from the table, not from the call above, so an error in one function does not
    // show up as a failure of the other.
    EXPECT_EQ(browser_locale_name(r.id), r.locale) << r.posix;
  }
}

}  // namespace

namespace {

TEST(TesselAppTest, RuntimeSettingsKeepTheSandboxUnlessSwitchedOff) {
  const cef_settings_t user = CTesselApp::RuntimeSettings("zh-CN", false);
  EXPECT_EQ(user.no_sandbox, 0);
  // CEF then runs its UI thread apart from the thread that initialised it. Windowless rendering
  // has to be enabled here, before any off-screen browser can be created.
  EXPECT_EQ(user.multi_threaded_message_loop, 1);
  EXPECT_EQ(user.windowless_rendering_enabled, 1);
  // The profile in the user's data and cache folders, never the start pages' folder.
  EXPECT_EQ(user.storage_path, (app_data_dir() + "/browser").toStdString());
  EXPECT_EQ(user.cache_path, (app_cache_dir() + "/browser").toStdString());
  EXPECT_EQ(user.locale, "zh-CN");
  EXPECT_EQ(user.background_color, 0x02FFFFFFu);
  EXPECT_EQ(CTesselApp::RuntimeSettings("en-US", true).no_sandbox, 1);
  // As root only with the switch; a user with or without it.
  EXPECT_FALSE(CTesselApp::MayStart(true, false));
  EXPECT_TRUE(CTesselApp::MayStart(true, true));
  EXPECT_TRUE(CTesselApp::MayStart(false, false));
  EXPECT_TRUE(CTesselApp::MayStart(false, true));
}

// The start pages: one's own in the folder the client starts in, else the
// installed ones (share/orvale beside bin/), else those beside the program
// (a build tree); the skin comes from the same files folder.
TEST(AppFilesTest, StartPagesFromTheCurrentFolderElseTheInstalledOnes) {
  test_support::temp_dir tmp;
  const std::filesystem::path root(tmp.path());
  // "own" and "build/bin" get a page of their own below; "empty" and "usr/bin" stay without one,
  // so the lookup has to go past them.
  for (const char *dir : {"own", "empty", "usr/bin", "usr/share/orvale", "build/bin"})
    std::filesystem::create_directories(root / dir);
  for (const char *page : {"own/request.html", "usr/share/orvale/request.html", "build/bin/request.html"})
    std::ofstream(root / page) << "<html></html>";
  const std::string r = tmp.path();
  struct row {
    std::string cwd, exe_dir, pages;
  };
  const row rows[] = {
      {r + "/own", r + "/usr/bin", r + "/own"},
      {r + "/empty", r + "/usr/bin", r + "/usr/share/orvale"},
      {r + "/empty", r + "/build/bin", r + "/build/bin"},
      {r + "/own", r + "/build/bin", r + "/own"},
  };
  for (const row &c : rows) EXPECT_EQ(start_pages_dir(c.cwd, c.exe_dir), c.pages) << c.cwd << " " << c.exe_dir;
  // Takes the path of the program, not its folder. No Skins folder is created here, so the path
  // does not depend on one existing.
  EXPECT_EQ(skin_directory_of(r + "/usr/bin/orvale"), r + "/usr/share/orvale/Skins/Default/");
  EXPECT_EQ(skin_directory_of(r + "/build/bin/orvale"), r + "/build/bin/Skins/Default/");
}

// Settings kept under the organisation name the client once had are taken
// over the first time, and only then: what the user changes later stays.
TEST(TesselAppTest, SettingsUnderTheOldNameAreTakenOverOnce) {
  test_support::temp_dir config;
  // QSettings::setPath acts on the whole process, so the usual location is kept for the last line
  // of the test.
  const QString before = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config.path()));
  // A default-constructed QSettings finds its file by these two names, so they must be set before
  // the first one is made.
  QCoreApplication::setOrganizationName(QString::fromLatin1(kAppOrganization));
  QCoreApplication::setApplicationName(QString::fromLatin1(kAppName));
  const std::filesystem::path old = std::filesystem::path(config.path()) / CTesselApp::kOldOrganization;
  std::filesystem::create_directories(old);
  // The native format on Linux is an INI-style file: LastFolder in the group [Export] is read as
  // the key "Export/LastFolder".
  std::ofstream(old / "orvale.conf") << "[Export]\nLastFolder=/media/exports\n[Settings]\nProductHost=example.org\n";

  CTesselApp::TakeOverSettings(QString::fromLatin1(CTesselApp::kOldOrganization));
  EXPECT_EQ(QSettings().fileName().toStdString(), config.path() + "/orvale/orvale.conf");
  EXPECT_EQ(QSettings().value("Export/LastFolder").toString(), "/media/exports");
  EXPECT_EQ(QSettings().value("Settings/ProductHost").toString(), "example.org");

  // The temporary object writes its change out when it is destroyed at the end of the statement,
  // so the takeover below meets a stored value. The old file still says /media/exports, which
  // would come back if it were copied again.
  QSettings().setValue("Export/LastFolder", "/media/later");
  CTesselApp::TakeOverSettings(QString::fromLatin1(CTesselApp::kOldOrganization));
  EXPECT_EQ(QSettings().value("Export/LastFolder").toString(), "/media/later");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, before);
}

}  // namespace
