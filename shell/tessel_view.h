// The view in the frame's client area. The browser lies over it and is kept
// a little larger than the view (its edges are clipped by the client area).
#ifndef SHELL_TESSEL_VIEW_H
#define SHELL_TESSEL_VIEW_H

#include <QWidget>

#include "shell/skin_layout.h"

class CTesselView : public QWidget {
  Q_OBJECT
 public:
  explicit CTesselView(QWidget *parent);

  // The browser's place for a view of w x h.
  static skin_rect BrowserRect(int w, int h) { return skin_rect_xywh(-10, -10, w + 21, h + 30); }
  // Puts the main browser (when it exists) at its place for the view's size.
  void FitBrowser();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
};

#endif  // SHELL_TESSEL_VIEW_H
