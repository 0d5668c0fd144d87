/*
 * Computes the window's geometry as pure functions of sizes and points, with no state, so painting
 * and hit-testing work from the same numbers. Button places hang on the right edge and move with
 * the width.
 */
#include "shell/skin_layout.h"

#include <algorithm>

skin_rect skin_button_rect(int id, int w) {
  switch (id) {
    case kButtonAbout: return skin_rect{w - 96, 8, w - 76, 28};
    case kButtonMinimize: return skin_rect{w - 74, 8, w - 52, 28};
    case kButtonMaximize: return skin_rect{w - 52, 8, w - 30, 28};
    case kButtonClose: return skin_rect{w - 30, 8, w - 10, 28};
    default: return skin_rect{};
  }
}

skin_rect skin_button_initial_rect(int w) { return skin_rect{w - 35, 5, w - 15, 25}; }

skin_rect skin_icon_hit_rect(int icon_w, int icon_h) {
  return skin_rect{kSkinIconX, kSkinIconHitY, kSkinIconX + icon_w, kSkinIconHitY + icon_h};
}

// Shrinks first, then shifts. Since w is at most the screen's width, right - w never falls below
// left and the two limits cannot conflict. A window 951 wide at x 1000 on a screen from 0 to 1920
// moves to 969.
skin_rect skin_fit_window(const skin_rect &window, const skin_rect &screen) {
  const int w = std::min(window.width(), screen.width());
  const int h = std::min(window.height(), screen.height());
  const int x = std::max(screen.left, std::min(window.left, screen.right - w));
  const int y = std::max(screen.top, std::min(window.top, screen.bottom - h));
  return skin_rect_xywh(x, y, w, h);
}

skin_rect skin_client_rect(int w, int h) { return skin_rect{kSkinBorder, kSkinCaption, w - kSkinBorder, h - kSkinBorder}; }

int skin_default_hit_test(int x, int y, int w, int h, bool maximized) {
  if (x < 0 || y < 0 || x >= w || y >= h) return HTNOWHERE;
  if (!maximized) {
    const bool left = x < kSkinBorder, right = x >= w - kSkinBorder;
    const bool top = y < kSkinBorder, bottom = y >= h - kSkinBorder;
    // Corners come before edges, or the point 1,1 would count as plain left. Borders in turn come
    // before the caption, so y 1 resizes a normal window but is caption in a maximised one.
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
  }
  if (y < kSkinCaption) return HTCAPTION;
  return HTCLIENT;
}

std::array<skin_piece, 8> skin_background_pieces(int w, int h, int iw, int ih) {
  const int t = kSkinCaption, b = kSkinBorder;
  // Order matters, as later pieces cover earlier ones: the bottom strip spans the full width and
  // the corners go over its ends. The top strip stretches a 5-pixel column across the width, then
  // the 50-pixel ends cover it; at w 951 it shows from 50 to 901.
  return {{
      {skin_rect_xywh(0, h - b, w, b), skin_rect_xywh(t, ih - b, b, b), false},
      {skin_rect_xywh(w - t, h - t, t, t), skin_rect_xywh(iw - t, ih - t, t, t), false},
      {skin_rect_xywh(0, h - t, t, t), skin_rect_xywh(0, ih - t, t, t), false},
      {skin_rect_xywh(0, t, b, h - 2 * t), skin_rect_xywh(0, t, b, b), false},
      {skin_rect_xywh(w - b, t, b, h - 2 * t), skin_rect_xywh(iw - b, t, b, b), false},
      {skin_rect_xywh(0, 0, w, t), skin_rect_xywh(50, 0, 5, t), false},
      {skin_rect_xywh(0, 0, 50, t), skin_rect_xywh(0, 0, 50, t), true},
      {skin_rect_xywh(w - 50, 0, 50, t), skin_rect_xywh(iw - 50, 0, 50, t), true},
  }};
}

int skin_button_frame(bool pressed, bool hovered, int frame_count) {
  // Pressed wins over hovered, but a strip of two frames has no pressed frame: pressed and hovered
  // gives 1 there, pressed alone 0.
  if (pressed && frame_count > 2) return 2;
  if (hovered && frame_count > 1) return 1;
  return 0;
}
