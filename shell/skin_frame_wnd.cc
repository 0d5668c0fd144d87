/*
 * Runs a frameless window's own frame: mouse events are hit-tested, handed to the OnNc* handlers
 * and turned into button states, system commands, moves or resizes. Whatever changes the look
 * calls PaintSkin(), which redraws the off-screen picture m_skin and schedules a paint event that
 * merely copies it. A resize places the client area first and then calls the virtual OnSize(),
 * which places buttons and repaints. The image cache must exist before the window is built and
 * outlive it, as the window keeps bare pointers to the cache's pictures.
 */
#include "shell/skin_frame_wnd.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "shell/skin_image_cache.h"

namespace {

constexpr int kSmallIcon = 16;

// Gives null when the cache does not exist; a picture that failed to load comes back as a non-null
// pointer to a null image, so callers test for both.
const QImage *skin_image(const char *name) {
  CSkinImageCache *cache = CSkinImageCache::Instance();
  return cache != nullptr ? cache->GetImage(name) : nullptr;
}

Qt::Edges edges_of(int hit) {
  switch (hit) {
    case HTLEFT: return Qt::LeftEdge;
    case HTRIGHT: return Qt::RightEdge;
    case HTTOP: return Qt::TopEdge;
    case HTBOTTOM: return Qt::BottomEdge;
    case HTTOPLEFT: return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT: return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT: return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT: return Qt::BottomEdge | Qt::RightEdge;
    default: return Qt::Edges();
  }
}

Qt::CursorShape cursor_of(int hit) {
  switch (hit) {
    case HTLEFT:
    case HTRIGHT: return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM: return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT: return Qt::SizeFDiagCursor;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
  }
}

skin_rect to_skin(const QRect &r) { return skin_rect_xywh(r.x(), r.y(), r.width(), r.height()); }

}  // namespace

CSkinFrameWnd::CSkinFrameWnd(QWidget *parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  m_pBkImage = skin_image("dialog/DialogBkg.png");
  m_pMinImage = skin_image("dialog/dlg_minimize_button.png");
  m_pMaxImage = skin_image("dialog/dlg_maxmize_button.png");
  m_pCloseImage = skin_image("dialog/dlg_close_btn.png");
  m_pAboutImage = skin_image("Button.png");
  // Without tracking, Qt sends move events only while a button is held, and neither hover states
  // nor resize cursors would work.
  setMouseTracking(true);
  setMinimumSize(kSkinMinWidth, kSkinMinHeight);
  m_pClient = new QWidget(this);
  // Comes last because the buttons take the picture pointers and the window width set up above.
  OnNcCreate();
}

void CSkinFrameWnd::OnNcCreate() {
  const skin_rect start = skin_button_initial_rect(width());
  m_buttons[kButtonAbout].Create(start, this, m_pAboutImage, 3, kButtonAbout);
  m_buttons[kButtonMinimize].Create(start, this, m_pMinImage, 3, kButtonMinimize);
  m_buttons[kButtonMaximize].Create(start, this, m_pMaxImage, 3, kButtonMaximize);
  m_buttons[kButtonClose].Create(start, this, m_pCloseImage, 3, kButtonClose);
}

skin_rect CSkinFrameWnd::IconHitRect() const { return skin_icon_hit_rect(kSmallIcon, kSmallIcon); }

// The map is ordered by identifier, so where two rectangles overlap, as all four do before the
// first resize, the lowest identifier wins: kButtonAbout (10) before kButtonClose (110).
int CSkinFrameWnd::FindButton(const QPoint &point) const {
  for (const auto &entry : m_buttons)
    if (entry.second.GetRect().contains(point.x(), point.y())) return entry.first;
  return -1;
}

const CDUIButton *CSkinFrameWnd::Button(int id) const {
  auto found = m_buttons.find(id);
  return found == m_buttons.end() ? nullptr : &found->second;
}

void CSkinFrameWnd::SetButtonRect(int id, const skin_rect &rect) {
  auto found = m_buttons.find(id);
  if (found != m_buttons.end()) found->second.SetRect(rect);
}

int CSkinFrameWnd::OnNcHitTest(const QPoint &screen) {
  const QPoint point = mapFromGlobal(screen);
  switch (FindButton(point)) {
    case kButtonClose: return HTCLOSE;
    case kButtonMaximize: return HTMAXBUTTON;
    case kButtonMinimize: return HTMINBUTTON;
    case -1:
      if (IconHitRect().contains(point.x(), point.y())) return HTSYSMENU;
      break;
    // The about button has no hit code of its own and gets the code of the place it lies on. The
    // press and release handlers therefore look the button up again by point instead of relying on
    // the hit code.
    default: break;
  }
  return skin_default_hit_test(point.x(), point.y(), width(), height(), isMaximized());
}

void CSkinFrameWnd::OnNcLButtonDown(int hit, const QPoint &point) {
  const int id = FindButton(point);
  if (id != -1) {
    // A press only changes the button's look; the system commands are sent on release.
    m_buttons[id].Press();
    PaintSkin();
    return;
  }
  if (IconHitRect().contains(point.x(), point.y())) {
    ShowSystemMenu(mapToGlobal(point));
    return;
  }
  DefaultNcLButtonDown(hit, point);
}

void CSkinFrameWnd::OnNcLButtonUp(int, const QPoint &point) {
  // The release ends a caption press that never became a move, so later pointer motion cannot
  // start one.
  m_bMovePending = false;
  const int id = FindButton(point);
  if (id == -1) return;
  switch (id) {
    case kButtonClose:
      m_buttons[id].Leave();
      // A maximised window goes back to its normal size before it closes; for a window already in
      // its normal state this step only repaints.
      OnSysCommand(SC_RESTORE);
      OnSysCommand(SC_CLOSE);
      break;
    case kButtonMaximize:
      m_buttons[id].Leave();
      OnSysCommand(isMaximized() ? SC_RESTORE : SC_MAXIMIZE);
      break;
    case kButtonMinimize:
      m_buttons[id].Leave();
      OnSysCommand(SC_MINIMIZE);
      break;
    default:
      m_buttons[id].Release();
      PaintSkin();
      break;
  }
}

// Qt delivers a double click in place of the second press, so a button is pressed here again and
// the release that follows acts as a second click. On the caption strip, y 0 to 37, it toggles
// between maximised and restored.
void CSkinFrameWnd::OnNcLButtonDblClk(int, const QPoint &point) {
  m_bMovePending = false;
  const int id = FindButton(point);
  if (id != -1) {
    m_buttons[id].Press();
  } else if (point.y() >= 0 && point.y() < m_nCaption) {
    DefaultSysCommand(isMaximized() ? SC_RESTORE : SC_MAXIMIZE);
  }
  PaintSkin();
}

void CSkinFrameWnd::OnNcMouseMove(int hit, const QPoint &point) {
  m_bTracking = true;
  // The border and corner codes run without a gap from HTLEFT (10) to HTBOTTOMRIGHT (17), so a
  // range test covers all eight. HTCAPTION is included to bring the arrow back after a border.
  if ((hit >= HTLEFT && hit <= HTBOTTOMRIGHT) || hit == HTCAPTION) setCursor(cursor_of(hit));
  const int id = FindButton(point);
  // Repainting only when the hovered button changes keeps plain pointer motion from redrawing the
  // whole skin.
  if (id == m_nHoverId) return;
  if (m_nHoverId != -1) m_buttons[m_nHoverId].Leave();
  m_nHoverId = id;
  if (id != -1) m_buttons[id].Hover();
  PaintSkin();
}

void CSkinFrameWnd::OnNcMouseLeave() {
  m_bTracking = false;
  if (m_nHoverId != -1) m_buttons[m_nHoverId].Leave();
  m_nHoverId = -1;
  PaintSkin();
}

void CSkinFrameWnd::OnSize(int type, int cx, int cy) {
  if (type != SIZE_MINIMIZED && type != SIZE_MAXHIDE) {
    QPainterPath path;
    // kSkinCorner is the full width of the corner ellipse, so the radius passed is half of it,
    // 2.5.
    path.addRoundedRect(QRectF(0, 0, cx + 1, cy + 1), kSkinCorner / 2.0, kSkinCorner / 2.0);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
  // The about button is not in this list; it keeps its rectangle until SetButtonRect() gives it
  // another.
  for (int id : {kButtonMinimize, kButtonMaximize, kButtonClose}) SetButtonRect(id, skin_button_rect(id, cx));
  if (type == SIZE_RESTORED) FitToScreen();
  if (type == SIZE_RESTORED || type == SIZE_MAXIMIZED) PaintSkin();
}

void CSkinFrameWnd::FitToScreen() {
  if (screen() == nullptr) return;
  const skin_rect now = to_skin(geometry());
  const skin_rect fit = skin_fit_window(now, to_skin(screen()->availableGeometry()));
  // Setting the geometry can lead back here through resizeEvent() and OnSize(); leaving a fitting
  // window alone ends that round.
  if (!(fit == now)) setGeometry(fit.left, fit.top, fit.width(), fit.height());
}

void CSkinFrameWnd::ShowMaximizedOnScreen() {
  showMaximized();
  // The window is the timer's context object, so the callback is dropped if the window is
  // destroyed within the half second. The state is tested again because the user may have restored
  // the window meanwhile.
  QTimer::singleShot(500, this, [this]() {
    if (!isMaximized() || screen() == nullptr) return;
    const QRect area = screen()->availableGeometry();
    if (geometry() != area) setGeometry(area);
  });
}

void CSkinFrameWnd::OnSysCommand(int id) {
  // Repaints first so that the button's changed state is in the picture before the window changes;
  // a closing window needs none.
  if (id != SC_CLOSE) PaintSkin();
  DefaultSysCommand(id);
}

void CSkinFrameWnd::DefaultSysCommand(int id) {
  switch (id) {
    case SC_MINIMIZE: showMinimized(); break;
    case SC_MAXIMIZE: showMaximized(); break;
    case SC_RESTORE:
      if (isMaximized() || isMinimized()) showNormal();
      break;
    case SC_CLOSE: close(); break;
    default: break;
  }
}

void CSkinFrameWnd::DefaultNcLButtonDown(int hit, const QPoint &point) {
  if (hit == HTCAPTION) {
    // The move is only noted here; mouseMoveEvent() starts it once the pointer has gone far
    // enough. Resizing below starts at once.
    m_bMovePending = true;
    m_movePressAt = point;
    return;
  }
  const Qt::Edges edges = edges_of(hit);
  // Codes other than borders and corners give no edges and do nothing. The window handle is null
  // until the native window exists.
  if (edges && windowHandle() != nullptr) windowHandle()->startSystemResize(edges);
}

void CSkinFrameWnd::ShowSystemMenu(const QPoint &screen) {
  QMenu menu;
  const bool max = isMaximized();
  menu.addAction(tr("&Restore"))->setData(SC_RESTORE);
  menu.actions().back()->setEnabled(max);
  menu.addAction(tr("Mi&nimize"))->setData(SC_MINIMIZE);
  menu.addAction(tr("Ma&ximize"))->setData(SC_MAXIMIZE);
  menu.actions().back()->setEnabled(!max);
  menu.addSeparator();
  menu.addAction(tr("&Close"))->setData(SC_CLOSE);
  // exec() blocks in its own event loop until the menu closes and returns null when nothing was
  // chosen. Each action carries its system command as data.
  QAction *chosen = menu.exec(screen);
  PaintSkin();
  if (chosen != nullptr) OnSysCommand(chosen->data().toInt());
}

void CSkinFrameWnd::PostCommand(int id) {
  // The queued call runs from the event loop after the current mouse handler has returned, and is
  // dropped if the window is destroyed first.
  QMetaObject::invokeMethod(this, [this, id]() { OnCommand(id); }, Qt::QueuedConnection);
}

void CSkinFrameWnd::OnCommand(int) {}

void CSkinFrameWnd::DrawSkin(skin_canvas &canvas, int w, int h) const {
  // Without a background picture nothing is drawn, neither icon nor buttons.
  if (m_pBkImage == nullptr || m_pBkImage->isNull()) return;
  for (const skin_piece &piece : skin_background_pieces(w, h, m_pBkImage->width(), m_pBkImage->height()))
    canvas.draw_image(*m_pBkImage, piece.dst, piece.src);
  // The icon is drawn at y 11 while its click area starts at y 13, so the two are separate
  // constants.
  if (!windowIcon().isNull()) canvas.draw_icon(windowIcon(), kSkinIconX, kSkinIconY, kSmallIcon);
  const skin_rect clip = canvas.clip_box();
  for (const auto &entry : m_buttons) {
    if (!clip.empty() && !entry.second.GetRect().intersects(clip)) continue;
    entry.second.Draw(canvas);
  }
}

void CSkinFrameWnd::PaintSkin() {
  if (m_pBkImage == nullptr || m_pBkImage->isNull()) return;
  if (m_skin.size() != size()) m_skin = QImage(size(), QImage::Format_ARGB32_Premultiplied);
  // The picture is reused while the size stays the same, so old pixels must be cleared before
  // translucent parts are blended over them.
  m_skin.fill(Qt::transparent);
  QPainter painter(&m_skin);
  skin_painter_canvas canvas(painter, skin_rect{0, 0, width(), height()});
  DrawSkin(canvas, width(), height());
  update();
}

int CSkinFrameWnd::SizeType() const {
  // Qt can report a window as both minimised and maximised, so minimised is tested first.
  if (isMinimized()) return SIZE_MINIMIZED;
  return isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED;
}

void CSkinFrameWnd::paintEvent(QPaintEvent *) {
  if (m_skin.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, m_skin);
}

void CSkinFrameWnd::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  const skin_rect client = skin_client_rect(width(), height());
  m_pClient->setGeometry(client.left, client.top, client.width(), client.height());
  // The view is placed from 0,0, which takes it to be a child of the client area, not of the
  // window.
  if (m_pView != nullptr) m_pView->setGeometry(0, 0, client.width(), client.height());
  OnSize(SizeType(), width(), height());
}

bool CSkinFrameWnd::event(QEvent *event) {
  // The base class handles the event first, and its answer is returned unchanged; the repaint is
  // only an addition.
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate ||
      event->type() == QEvent::WindowStateChange)
    PaintSkin();
  return handled;
}

void CSkinFrameWnd::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  // The hit test takes screen coordinates, the handler window coordinates, so both positions are
  // passed.
  OnNcLButtonDown(OnNcHitTest(event->globalPosition().toPoint()), event->position().toPoint());
}

void CSkinFrameWnd::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  OnNcLButtonUp(OnNcHitTest(event->globalPosition().toPoint()), event->position().toPoint());
}

void CSkinFrameWnd::mouseDoubleClickEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) return;
  OnNcLButtonDblClk(OnNcHitTest(event->globalPosition().toPoint()), event->position().toPoint());
}

void CSkinFrameWnd::mouseMoveEvent(QMouseEvent *event) {
  const QPoint point = event->position().toPoint();
  if (m_bMovePending && (event->buttons() & Qt::LeftButton) &&
      (point - m_movePressAt).manhattanLength() >= QApplication::startDragDistance()) {
    m_bMovePending = false;
    if (windowHandle() != nullptr) windowHandle()->startSystemMove();
    return;
  }
  OnNcMouseMove(OnNcHitTest(event->globalPosition().toPoint()), point);
}

void CSkinFrameWnd::leaveEvent(QEvent *event) {
  QWidget::leaveEvent(event);
  OnNcMouseLeave();
}
