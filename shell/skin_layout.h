// Geometry of the skinned window: caption buttons, hit-test codes and the
// nine pieces of the background picture. Window coordinates; rectangles
// exclude their right and bottom edges.
#ifndef SHELL_SKIN_LAYOUT_H
#define SHELL_SKIN_LAYOUT_H

#include <array>

struct skin_rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool intersects(const skin_rect &o) const {
    return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
  }
  bool operator==(const skin_rect &o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

inline skin_rect skin_rect_xywh(int x, int y, int w, int h) { return skin_rect{x, y, x + w, y + h}; }

enum : int {
  kSkinCaption = 38,  // T
  kSkinBorder = 3,    // B
  kSkinCorner = 5,    // corner ellipse, both axes
  kSkinMinWidth = 951,
  kSkinMinHeight = 681,
  kSkinIconX = 15,
  kSkinIconY = 11,
  kSkinIconHitY = 13,
};

// Caption button command identifiers.
enum : int { kButtonAbout = 10, kButtonClose = 110, kButtonMaximize = 111, kButtonMinimize = 112 };

// Non-client hit-test codes.
enum : int {
  HTNOWHERE = 0,
  HTCLIENT = 1,
  HTCAPTION = 2,
  HTSYSMENU = 3,
  HTMINBUTTON = 8,
  HTMAXBUTTON = 9,
  HTLEFT = 10,
  HTRIGHT = 11,
  HTTOP = 12,
  HTTOPLEFT = 13,
  HTTOPRIGHT = 14,
  HTBOTTOM = 15,
  HTBOTTOMLEFT = 16,
  HTBOTTOMRIGHT = 17,
  HTCLOSE = 20,
};

// System commands.
enum : int { SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030, SC_CLOSE = 0xF060, SC_RESTORE = 0xF120 };

// A button's place for window width w once the window has its size.
skin_rect skin_button_rect(int id, int w);
// Every button's place before the first size change.
skin_rect skin_button_initial_rect(int w);

// The icon's click area for a small icon of size icon_w x icon_h.
skin_rect skin_icon_hit_rect(int icon_w, int icon_h);

// The window moved and shrunk as little as needed to lie within the screen's
// available area (all in screen coordinates).
skin_rect skin_fit_window(const skin_rect &window, const skin_rect &screen);

// The client area inside a window of w x h.
skin_rect skin_client_rect(int w, int h);

// The system's answer for a point of a window that draws its own frame:
// sizing borders (unless maximised), the caption strip, else client.
int skin_default_hit_test(int x, int y, int w, int h, bool maximized);

// One piece of the background: source rectangle of the picture drawn into
// the destination rectangle, stretched unless unscaled.
struct skin_piece {
  skin_rect dst;
  skin_rect src;
  bool unscaled;
};
// The eight pieces in drawing order for a window of w x h and a picture of
// iw x ih.
std::array<skin_piece, 8> skin_background_pieces(int w, int h, int iw, int ih);

// The frame of a button strip to draw: 2 pressed, 1 hovered, else 0, as
// far as the strip has that many frames.
int skin_button_frame(bool pressed, bool hovered, int frame_count);

#endif  // SHELL_SKIN_LAYOUT_H
