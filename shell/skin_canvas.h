// Where the skin draws: an off-screen picture of the whole window in the
// program, a recorder in tests.
#ifndef SHELL_SKIN_CANVAS_H
#define SHELL_SKIN_CANVAS_H

#include "shell/skin_layout.h"

class QIcon;
class QImage;
class QPainter;

class skin_canvas {
 public:
  virtual ~skin_canvas() = default;
  // Draws src of image into dst, stretched when the sizes differ.
  virtual void draw_image(const QImage &image, const skin_rect &dst, const skin_rect &src) = 0;
  virtual void draw_icon(const QIcon &icon, int x, int y, int size) = 0;
  // The area that needs drawing; empty means everything.
  virtual skin_rect clip_box() const = 0;
};

// Draws onto a QPainter.
class skin_painter_canvas : public skin_canvas {
 public:
  skin_painter_canvas(QPainter &painter, const skin_rect &clip) : painter_(painter), clip_(clip) {}
  void draw_image(const QImage &image, const skin_rect &dst, const skin_rect &src) override;
  void draw_icon(const QIcon &icon, int x, int y, int size) override;
  skin_rect clip_box() const override { return clip_; }

 private:
  QPainter &painter_;
  skin_rect clip_;
};

#endif  // SHELL_SKIN_CANVAS_H
