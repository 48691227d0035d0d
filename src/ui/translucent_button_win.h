// The drawn push button of the layered dialog, also used as a text label (a
// button whose state pictures are one image). Up to five state pictures; the
// one shown follows the mouse, the enabled state and the check state. A click
// is the Button window's own: it sends BN_CLICKED to the dialog.
#pragma once

#include "ui/state_images.h"
#include "ui/text_shortening.h"
#include "ui/translucent_wnd_win.h"

namespace cv {

class CTranslucentButton : public CTranslucentWnd {
 public:
  CTranslucentButton();
  ~CTranslucentButton() override;

  // Replaces the state pictures (any thread). False when the normal id is 0
  // or its image cannot be made; the button then draws nothing. The normal
  // picture is shown until the next state change, and the window takes its
  // size (without moving).
  bool LoadStateImages(const StateImageIds& ids);
  // Text font of `size` pixels: "Microsoft YaHei", or another installed
  // family that shows Chinese. On the UI thread.
  void SetTextFont(Gdiplus::REAL size);
  // The family of the text font; empty without one.
  std::wstring TextFontFamily();
  // Text colour, 0xAARRGGBB.
  void SetTextColor(Gdiplus::ARGB color);

  void DrawControl(Gdiplus::Graphics& graphics) override;
  void RefreshState() override;

  // For tests and the dialog's diagnostics.
  Gdiplus::Image* ShownImage();
  bool IsHovering() const { return m_bHovering; }
  bool IsPressed() const { return m_bPressed; }
  bool IsChecked() const { return m_bChecked; }

 protected:
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnImagesChanged() override;

 private:
  Gdiplus::Image* m_pShownImage = nullptr;  // points into m_images; guarded by the frame lock
  // Mouse state: touched on the window's thread only.
  bool m_bHovering = false;
  bool m_bPressed = false;
  bool m_bChecked = false;
  bool m_bTrackingMouse = false;
  Gdiplus::StringFormat m_format;
  std::unique_ptr<Gdiplus::Font> m_pFont;
  Gdiplus::SolidBrush m_brush;
};

}  // namespace cv
