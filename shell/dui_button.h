// A caption button: a picture strip of normal, hover and pressed frames.
// Releasing a pressed button posts its identifier as a command to its
// parent.
#ifndef SHELL_DUI_BUTTON_H
#define SHELL_DUI_BUTTON_H

#include "shell/skin_canvas.h"
#include "shell/skin_layout.h"

class QImage;

class CDUIButton {
 public:
  // Receives the commands of released buttons.
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual void PostCommand(int id) = 0;
  };

  void Create(const skin_rect &rect, Parent *parent, const QImage *picture, int frame_count, int id);
  void SetRect(const skin_rect &rect) { m_rect = rect; }
  const skin_rect &GetRect() const { return m_rect; }
  int GetId() const { return m_nId; }
  bool IsHovered() const { return m_bHover; }
  bool IsPressed() const { return m_bPressed; }

  void Draw(skin_canvas &canvas) const;
  void Hover() { m_bHover = true; }
  void Press() { m_bPressed = true; }
  void Release();
  void Leave() { m_bHover = m_bPressed = false; }

 private:
  skin_rect m_rect;
  bool m_bHover = false;
  bool m_bPressed = false;
  const QImage *m_pImage = nullptr;
  int m_nFrames = 1;
  int m_nId = -1;
  Parent *m_pParent = nullptr;
};

#endif  // SHELL_DUI_BUTTON_H
