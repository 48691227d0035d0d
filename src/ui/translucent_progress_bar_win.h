// The drawn progress bar of the layered dialog: a track picture (slot 0), a
// fill picture (slot 1) cut to the share of the position, both drawn 1:1, and
// the window's text centred on top.
#pragma once

#include <atomic>

#include "ui/translucent_wnd_win.h"

namespace cv {

class CTranslucentProgressBar : public CTranslucentWnd {
 public:
  enum Slot : std::size_t { kTrackSlot = 0, kFillSlot = 1 };

  CTranslucentProgressBar();
  ~CTranslucentProgressBar() override;

  // Sets the position when it lies within the bounds; otherwise ignored.
  // Any thread; the change shows with the next frame.
  void SetPos(int position);
  int GetPos() const { return m_nPos.load(); }

  void DrawControl(Gdiplus::Graphics& graphics) override;

 private:
  const int m_nMin = 0;
  const int m_nMax = 100;
  std::atomic<int> m_nPos{0};
  Gdiplus::StringFormat m_format;
  std::unique_ptr<Gdiplus::Font> m_pFont;
  Gdiplus::SolidBrush m_brush;
};

}  // namespace cv
