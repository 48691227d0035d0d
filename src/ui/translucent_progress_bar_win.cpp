/*
 * Draws the progress bar into the dialog's frame. The track picture is cropped 1:1 to the
 * control's rectangle, the fill picture is cut at the share of the position, and the window text
 * is centred over both. SetPos only stores the value and marks the frame dirty. The picture
 * changes when the dialog next composes and calls DrawControl under its render lock.
 */
#include "ui/translucent_progress_bar_win.h"

#include <cmath>

namespace cv {

// Two image slots, for the track and the fill. The font is 12-point Arial, or the generic
// sans-serif family when Arial is missing. The brush is opaque black.
CTranslucentProgressBar::CTranslucentProgressBar()
    : CTranslucentWnd(2),
      m_format(0, LANG_NEUTRAL),
      m_pFont(CreateFontWithFallback({L"Arial"}, 12.0f, Gdiplus::UnitPoint)),
      m_brush(Gdiplus::Color(0xFF000000)) {
  m_format.SetAlignment(Gdiplus::StringAlignmentCenter);
  m_format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
}

CTranslucentProgressBar::~CTranslucentProgressBar() = default;

void CTranslucentProgressBar::SetPos(int position) {
  // Out-of-range values, such as 101 with bounds 0 to 100, are dropped rather than clamped.
  if (position < m_nMin || position > m_nMax) return;
  // exchange compares and stores in one step, so only a real change dirties the frame.
  if (m_nPos.exchange(position) != position) InvalidateFrame();
}

void CTranslucentProgressBar::DrawControl(Gdiplus::Graphics& graphics) {
  // Example: position 37 with bounds 0 to 100 gives a share of 0.37.
  const Gdiplus::REAL share =
      static_cast<Gdiplus::REAL>(m_nPos.load()) / static_cast<Gdiplus::REAL>(m_nMax - m_nMin);
  const Gdiplus::RectF r = RectInParent();
  if (Gdiplus::Image* track = m_images[kTrackSlot].get()) {
    graphics.DrawImage(track, r, 0.0f, 0.0f, r.Width, r.Height, Gdiplus::UnitPixel);
  }
  if (Gdiplus::Image* fill = m_images[kFillSlot].get()) {
    // The whole columns 1:1, then the column the share ends in, with its
    // coverage as alpha; drawing a fractional width at once leaves that
    // column to the renderer, which may round it either way.
    const Gdiplus::REAL width = r.Width * share;
    const Gdiplus::REAL whole = std::floor(width);
    const Gdiplus::REAL part = width - whole;
    const Gdiplus::REAL left = r.X + 1.0f;
    const Gdiplus::REAL top = r.Y + 1.0f;
    if (whole > 0.0f) {
      graphics.DrawImage(fill, Gdiplus::RectF(left, top, whole, r.Height), 0.0f, 0.0f, whole, r.Height,
                         Gdiplus::UnitPixel);
    }
    if (part > 0.0f) {
      // Only the fourth diagonal entry differs from the identity, and it scales alpha by the
      // column's coverage.
      Gdiplus::ColorMatrix coverage = {{{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, part, 0},
                                        {0, 0, 0, 0, 1}}};
      Gdiplus::ImageAttributes attributes;
      attributes.SetColorMatrix(&coverage);
      graphics.DrawImage(fill, Gdiplus::RectF(left + whole, top, 1.0f, r.Height), whole, 0.0f, 1.0f, r.Height,
                         Gdiplus::UnitPixel, &attributes);
    }
  }
  const std::wstring text = Text();
  // With no text or no font, the bar is drawn without a label.
  if (!text.empty() && m_pFont) {
    graphics.DrawString(text.c_str(), static_cast<INT>(text.size()), m_pFont.get(), r, &m_format, &m_brush);
  }
}

}  // namespace cv
