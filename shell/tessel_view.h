// The view in the frame's client area. The browser lies over it, covering
// it exactly, and paints itself: the view never asks it to repaint (a
// repaint request from here would bring another paint of the view, without
// end).
#ifndef SHELL_TESSEL_VIEW_H
#define SHELL_TESSEL_VIEW_H

#include <QWidget>

#include "shell/skin_layout.h"

class CTesselView : public QWidget {
  Q_OBJECT
 public:
  explicit CTesselView(QWidget *parent);

  // The browser's place for a view of w x h.
  static skin_rect BrowserRect(int w, int h) { return skin_rect_xywh(0, 0, w, h); }
  // Puts the main browser (when it exists) at its place for the view's size.
  void FitBrowser();

 protected:
  void resizeEvent(QResizeEvent *event) override;
};

#endif  // SHELL_TESSEL_VIEW_H
