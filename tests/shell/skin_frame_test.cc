#include "shell/skin_frame_wnd.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QIcon>
#include <string>
#include <vector>

#include "shell/main_frame.h"
#include "shell/skin_image_cache.h"
#include "tests/shell/qt_app.h"

namespace {

// Records every draw call with its rectangles.
struct recording_canvas : skin_canvas {
  struct call {
    std::string what;
    skin_rect dst;
    skin_rect src;
  };
  // Handed to the frame as the clip box; the second drawing in the drawing test sets it to a
  // strip, so that buttons outside it are left out.
  skin_rect clip;
  std::vector<call> calls;
  void draw_image(const QImage &image, const skin_rect &dst, const skin_rect &src) override {
    // The picture's size is the only thing that tells the two kinds apart: 160 by 120 is the
    // background, any other size is recorded as a button strip.
    calls.push_back({image.size() == QSize(160, 120) ? "background" : "button", dst, src});
  }
  void draw_icon(const QIcon &, int x, int y, int size) override {
    calls.push_back({"icon", skin_rect_xywh(x, y, size, size), skin_rect{}});
  }
  skin_rect clip_box() const override { return clip; }
};

// The main frame (without a browser runtime, so without a browser), its
// system commands and posted commands recorded instead of acted on.
class test_frame : public CMainFrame {
 public:
  // Frames here are fixture members or locals, so Qt must not delete them when they close.
  test_frame() : CMainFrame("example.com", QDir::currentPath().toStdString()) { setAttribute(Qt::WA_DeleteOnClose, false); }
  std::vector<int> sys_commands;
  std::vector<int> commands;

 protected:
  // Recorded at the moment of the call, without passing it on, so a click on close or minimise
  // leaves the frame as it is for the next check.
  void DefaultSysCommand(int id) override { sys_commands.push_back(id); }
  void OnCommand(int id) override { commands.push_back(id); }
};

class SkinFrameTest : public ::testing::Test {
 protected:
  // The application object comes first: widgets cannot be built without it, and the skin directory
  // is worked out from its file path.
  static void SetUpTestSuite() {
    test_support::qt_app();
    CSkinImageCache::Create()->SetSkinDirectory(skin_directory_of(QCoreApplication::applicationFilePath().toStdString()));
  }
  // Qt holds back the resize event of a hidden widget, so OnSize is called by hand to put the
  // buttons in their places.
  void SetUp() override {
    frame_.resize(951, 681);
    frame_.OnSize(SIZE_RESTORED, 951, 681);
  }
  // The middle of a button in the frame's own coordinates, as the mouse handlers take them;
  // OnNcHitTest wants screen points, so its callers add the frame's origin.
  QPoint center(int id) const {
    const skin_rect r = frame_.Button(id)->GetRect();
    return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  test_frame frame_;
};

TEST_F(SkinFrameTest, ButtonsStartTogetherAndTakeTheirPlacesAtTheFirstSize) {
  CSkinFrameWnd fresh;
  // Read before OnSize, because the starting rectangle depends on the width the frame was created
  // with.
  const int created_width = fresh.width();
  for (int id : {kButtonAbout, kButtonMinimize, kButtonMaximize, kButtonClose})
    EXPECT_EQ(fresh.Button(id)->GetRect(), skin_button_initial_rect(created_width)) << id;
  fresh.OnSize(SIZE_RESTORED, 1200, 800);
  EXPECT_EQ(fresh.Button(kButtonAbout)->GetRect(), skin_button_initial_rect(created_width));  // the main frame's
  for (int id : {kButtonMinimize, kButtonMaximize, kButtonClose})
    EXPECT_EQ(fresh.Button(id)->GetRect(), skin_button_rect(id, 1200)) << id;
  EXPECT_EQ(fresh.minimumSize(), QSize(kSkinMinWidth, kSkinMinHeight));

  test_frame main;
  main.OnSize(SIZE_RESTORED, 1200, 800);
  EXPECT_EQ(main.Button(kButtonAbout)->GetRect(), skin_button_rect(kButtonAbout, 1200));
  EXPECT_EQ(main.windowTitle(), "orvale");
  EXPECT_EQ(main.AboutUrl(), "http://example.com/about/index.html?v3.7.1.1607051739");
  EXPECT_EQ(CMainFrame("", QDir::currentPath().toStdString()).AboutUrl(), "qrc:/shell/about.html");  // no product host: the program's own page
}

TEST_F(SkinFrameTest, HitTestNamesButtonsIconAndFrame) {
  const QPoint origin = frame_.mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(frame_.OnNcHitTest(origin + center(kButtonClose)), HTCLOSE);
  EXPECT_EQ(frame_.OnNcHitTest(origin + center(kButtonMaximize)), HTMAXBUTTON);
  EXPECT_EQ(frame_.OnNcHitTest(origin + center(kButtonMinimize)), HTMINBUTTON);
  EXPECT_EQ(frame_.OnNcHitTest(origin + QPoint(899, 10)), HTMAXBUTTON);  // W - 52
  EXPECT_EQ(frame_.OnNcHitTest(origin + QPoint(20, 20)), HTSYSMENU);
  // The icon is drawn from y 11 to 26, so this point lies on the picture and still counts as
  // caption.
  EXPECT_EQ(frame_.OnNcHitTest(origin + QPoint(20, 12)), HTCAPTION);  // above the icon's click area
  EXPECT_EQ(frame_.OnNcHitTest(origin + center(kButtonAbout)), HTCAPTION);  // the about button: the default answer
  EXPECT_EQ(frame_.OnNcHitTest(origin + QPoint(1, 300)), HTLEFT);
  EXPECT_EQ(frame_.OnNcHitTest(origin + QPoint(400, 300)), HTCLIENT);
}

TEST_F(SkinFrameTest, HoverFollowsThePointerOneButtonAtATime) {
  // The code passed is HTCAPTION, yet the minimise button lights up: the point decides which
  // button is hovered.
  frame_.OnNcMouseMove(HTCAPTION, center(kButtonMinimize));
  EXPECT_TRUE(frame_.IsTracking());
  EXPECT_EQ(frame_.HoveredButton(), kButtonMinimize);
  EXPECT_TRUE(frame_.Button(kButtonMinimize)->IsHovered());
  frame_.OnNcMouseMove(HTCLOSE, center(kButtonClose));
  EXPECT_EQ(frame_.HoveredButton(), kButtonClose);
  EXPECT_FALSE(frame_.Button(kButtonMinimize)->IsHovered());
  EXPECT_TRUE(frame_.Button(kButtonClose)->IsHovered());
  frame_.OnNcMouseMove(HTCAPTION, QPoint(400, 20));
  EXPECT_EQ(frame_.HoveredButton(), -1);
  EXPECT_FALSE(frame_.Button(kButtonClose)->IsHovered());
  frame_.OnNcMouseMove(HTCAPTION, center(kButtonAbout));
  frame_.OnNcMouseLeave();
  EXPECT_EQ(frame_.HoveredButton(), -1);
  EXPECT_FALSE(frame_.IsTracking());
  EXPECT_FALSE(frame_.Button(kButtonAbout)->IsHovered());
}

TEST_F(SkinFrameTest, PressAndReleaseRunTheButtonsCommands) {
  frame_.OnNcLButtonDown(HTCAPTION, center(kButtonAbout));
  EXPECT_TRUE(frame_.Button(kButtonAbout)->IsPressed());
  frame_.OnNcLButtonUp(HTCAPTION, center(kButtonAbout));
  EXPECT_FALSE(frame_.Button(kButtonAbout)->IsPressed());
  // The about command waits in the event queue; without this call the list would still be empty.
  QCoreApplication::processEvents();
  EXPECT_EQ(frame_.commands, std::vector<int>{kButtonAbout});  // posted, not sent

  frame_.OnNcLButtonDown(HTMINBUTTON, center(kButtonMinimize));
  frame_.OnNcLButtonUp(HTMINBUTTON, center(kButtonMinimize));
  frame_.OnNcLButtonDown(HTMAXBUTTON, center(kButtonMaximize));
  frame_.OnNcLButtonUp(HTMAXBUTTON, center(kButtonMaximize));
  frame_.OnNcLButtonDown(HTCLOSE, center(kButtonClose));
  frame_.OnNcLButtonUp(HTCLOSE, center(kButtonClose));
  // Three clicks give four commands, SC_RESTORE coming straight after SC_MAXIMIZE. They are there
  // without running the event loop again, unlike the about command.
  EXPECT_EQ(frame_.sys_commands, (std::vector<int>{SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE, SC_CLOSE}));
  EXPECT_FALSE(frame_.Button(kButtonClose)->IsPressed());

  // A release away from every button does nothing; a release of the about
  // button without a press posts nothing.
  frame_.OnNcLButtonUp(HTCAPTION, QPoint(400, 20));
  frame_.OnNcLButtonUp(HTCAPTION, center(kButtonAbout));
  // Gives a command posted by mistake the chance to arrive; otherwise the next check would pass
  // whatever happened.
  QCoreApplication::processEvents();
  EXPECT_EQ(frame_.commands, std::vector<int>{kButtonAbout});
  EXPECT_EQ(frame_.sys_commands.size(), 4u);
}

TEST_F(SkinFrameTest, DoubleClickTogglesOnCaptionOnlyOutsideButtons) {
  frame_.OnNcLButtonDblClk(HTCAPTION, QPoint(400, 20));
  EXPECT_EQ(frame_.sys_commands, std::vector<int>{SC_MAXIMIZE});
  // On a button the second click of a double click counts as a press: the button goes down and no
  // command is added.
  frame_.OnNcLButtonDblClk(HTCLOSE, center(kButtonClose));
  EXPECT_EQ(frame_.sys_commands, std::vector<int>{SC_MAXIMIZE});
  EXPECT_TRUE(frame_.Button(kButtonClose)->IsPressed());
  frame_.OnNcLButtonDblClk(HTLEFT, QPoint(1, 300));  // below the caption strip
  EXPECT_EQ(frame_.sys_commands, std::vector<int>{SC_MAXIMIZE});
}

TEST_F(SkinFrameTest, DrawsNinePiecesThenButtonsInIdentifierOrder) {
  frame_.setWindowIcon(QIcon(QStringLiteral(":/shell/orvale.png")));
  frame_.OnNcLButtonDown(HTCAPTION, center(kButtonAbout));  // pressed: third frame
  frame_.OnNcMouseMove(HTCLOSE, center(kButtonClose));     // hovered: second frame
  recording_canvas canvas;
  frame_.DrawSkin(canvas, 951, 681);
  // Eight background pieces, one icon and four buttons: calls 0 to 7, 8, and 9 to 12.
  ASSERT_EQ(canvas.calls.size(), 13u);
  const auto pieces = skin_background_pieces(951, 681, 160, 120);
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(canvas.calls[i].what, "background");
    EXPECT_EQ(canvas.calls[i].dst, pieces[i].dst) << i;
    EXPECT_EQ(canvas.calls[i].src, pieces[i].src) << i;
  }
  EXPECT_EQ(canvas.calls[8].what, "icon");
  EXPECT_EQ(canvas.calls[8].dst, skin_rect_xywh(15, 11, 16, 16));
  // Source rectangles step through a strip by state, at state times frame width: about is pressed,
  // 2 x 20 = 40; close is hovered, 1 x 20 = 20; the other two are at rest, 0.
  const std::pair<int, skin_rect> buttons[] = {
      {kButtonAbout, skin_rect_xywh(40, 0, 20, 20)},     // about: strip of 3 x 20
      {kButtonClose, skin_rect_xywh(20, 0, 20, 20)},     // close, hovered
      {kButtonMaximize, skin_rect_xywh(0, 0, 22, 20)},   // maximise: 3 x 22
      {kButtonMinimize, skin_rect_xywh(0, 0, 22, 20)},
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(canvas.calls[9 + i].dst, frame_.Button(buttons[i].first)->GetRect()) << buttons[i].first;
    EXPECT_EQ(canvas.calls[9 + i].src, buttons[i].second) << buttons[i].first;
  }

  recording_canvas clipped;  // only what meets the clip box is drawn
  clipped.clip = skin_rect{900, 0, 951, 38};
  frame_.DrawSkin(clipped, 951, 681);
  // Nine for the background and the icon, plus the two buttons that reach into x 900 to 951.
  EXPECT_EQ(clipped.calls.size(), 9u + 2u);
}

TEST_F(SkinFrameTest, PaintSkinFillsTheFrameAndRoundsTheCorners) {
  frame_.PaintSkin();
  const QImage &skin = frame_.SkinPicture();
  ASSERT_EQ(skin.size(), QSize(951, 681));
  EXPECT_NE(skin.pixelColor(400, 10).alpha(), 0);  // caption band
  EXPECT_NE(skin.pixelColor(1, 400).alpha(), 0);   // left border
  // Checked first because an empty region contains no point, so the corner check below would pass
  // even with no mask set.
  EXPECT_FALSE(frame_.mask().isEmpty());
  EXPECT_FALSE(frame_.mask().contains(QPoint(0, 0)));
  // The middle of the top edge, 951 / 2 = 475, stays inside the mask; only the corner is cut.
  EXPECT_TRUE(frame_.mask().contains(QPoint(475, 0)));
}

}  // namespace
