// A top-level window that draws its whole frame itself: a caption band and
// thin borders from one background picture, the small icon and four picture
// buttons (about, minimise, maximise/restore, close). The client area is a
// child widget inset by the caption height at the top and the border
// width elsewhere; everything outside it is the window's "non-client" area,
// handled by the On* handlers below as the window system's messages would
// be (points in window coordinates unless named screen).
#ifndef SHELL_SKIN_FRAME_WND_H
#define SHELL_SKIN_FRAME_WND_H

#include <QImage>
#include <QPoint>
#include <QWidget>
#include <map>

#include "shell/dui_button.h"
#include "shell/skin_canvas.h"

// Window size changes, as OnSize reports them.
enum : int { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2, SIZE_MAXSHOW = 3, SIZE_MAXHIDE = 4 };

class CSkinFrameWnd : public QWidget, public CDUIButton::Parent {
  Q_OBJECT
 public:
  explicit CSkinFrameWnd(QWidget *parent = nullptr);

  QWidget *ClientArea() const { return m_pClient; }
  // The widget kept filling the client area.
  void SetView(QWidget *view) { m_pView = view; }

  void OnNcCreate();
  int OnNcHitTest(const QPoint &screen);
  void OnNcLButtonDown(int hit, const QPoint &point);
  void OnNcLButtonUp(int hit, const QPoint &point);
  void OnNcLButtonDblClk(int hit, const QPoint &point);
  void OnNcMouseMove(int hit, const QPoint &point);
  void OnNcMouseLeave();
  virtual void OnSize(int type, int cx, int cy);
  void OnSysCommand(int id);

  // Keeps a restored window within its screen's available area.
  void FitToScreen();
  // Shows the window maximised; without a window manager to do it, takes
  // the screen's available area itself once the window system had its say.
  void ShowMaximizedOnScreen();

  // Draws the skin into the off-screen picture and schedules its display.
  void PaintSkin();
  // Draws the skin of a w x h window onto canvas.
  void DrawSkin(skin_canvas &canvas, int w, int h) const;

  // The first button containing point (ascending identifiers), or -1.
  int FindButton(const QPoint &point) const;
  const CDUIButton *Button(int id) const;
  void SetButtonRect(int id, const skin_rect &rect);
  int HoveredButton() const { return m_nHoverId; }
  bool IsTracking() const { return m_bTracking; }
  const QImage &SkinPicture() const { return m_skin; }

  void PostCommand(int id) override;

 protected:
  virtual void OnCommand(int id);
  // The window system's own handling of a system command.
  virtual void DefaultSysCommand(int id);
  // The window system's handling of a press outside buttons and icon.
  virtual void DefaultNcLButtonDown(int hit, const QPoint &point);
  virtual void ShowSystemMenu(const QPoint &screen);

  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool event(QEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseDoubleClickEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void leaveEvent(QEvent *event) override;

 private:
  int SizeType() const;
  skin_rect IconHitRect() const;

  int m_nCaption = kSkinCaption;
  int m_nBorder = kSkinBorder;
  const QImage *m_pBkImage = nullptr;
  const QImage *m_pMinImage = nullptr;
  const QImage *m_pMaxImage = nullptr;
  const QImage *m_pCloseImage = nullptr;
  const QImage *m_pAboutImage = nullptr;
  std::map<int, CDUIButton> m_buttons;
  int m_nHoverId = -1;
  bool m_bTracking = false;
  QImage m_skin;
  QWidget *m_pClient = nullptr;
  QWidget *m_pView = nullptr;
  // A caption press waits for the pointer to move before the window does,
  // so that a double click still arrives.
  bool m_bMovePending = false;
  QPoint m_movePressAt;
};

#endif  // SHELL_SKIN_FRAME_WND_H
