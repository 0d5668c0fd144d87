/*
 * Draws the frame for the current state and posts the command once per press, at release. Picture
 * and parent are borrowed and must outlive their use here.
 */
#include "shell/dui_button.h"

#include <QImage>

void CDUIButton::Create(const skin_rect &rect, Parent *parent, const QImage *picture, int frame_count, int id) {
  m_rect = rect;
  m_pParent = parent;
  m_pImage = picture;
  m_nFrames = frame_count > 0 ? frame_count : 1;
  m_nId = id;
}

void CDUIButton::Draw(skin_canvas &canvas) const {
  if (m_pImage == nullptr || m_pImage->isNull()) return;
  // A strip 90 pixels wide with 3 frames gives a width of 30, so frame 2 starts at x 60.
  const int frame_w = m_pImage->width() / m_nFrames;
  const int frame = skin_button_frame(m_bPressed, m_bHover, m_nFrames);
  canvas.draw_image(*m_pImage, m_rect, skin_rect_xywh(frame * frame_w, 0, frame_w, m_pImage->height()));
}

void CDUIButton::Release() {
  if (!m_bPressed) return;
  m_bPressed = false;
  if (m_pParent != nullptr) m_pParent->PostCommand(m_nId);
}
