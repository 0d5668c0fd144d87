/*
 * Passes the skin's drawing calls on to a QPainter, turning rectangles given by their edges into
 * Qt's position and size.
 */
#include "shell/skin_canvas.h"

#include <QIcon>
#include <QImage>
#include <QPainter>

void skin_painter_canvas::draw_image(const QImage &image, const skin_rect &dst, const skin_rect &src) {
  // Null pictures and empty rectangles, such as a side piece of a very low window, draw nothing.
  if (image.isNull() || dst.empty() || src.empty()) return;
  painter_.drawImage(QRect(dst.left, dst.top, dst.width(), dst.height()), image,
                     QRect(src.left, src.top, src.width(), src.height()));
}

void skin_painter_canvas::draw_icon(const QIcon &icon, int x, int y, int size) {
  icon.paint(&painter_, QRect(x, y, size, size));
}
