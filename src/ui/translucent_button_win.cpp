/*
 * Draws a button as one of five state pictures with its shortened text on top. LoadStateImages
 * fills the picture table; mouse messages set the hover, press and check flags, and RefreshState
 * picks the shown picture through ChooseButtonSlot. The pictures, font, brush and shown picture
 * are shared with frame drawing, so every change to them happens under LockFrames, while decoding
 * and window calls stay outside it. Nothing is drawn until LoadStateImages has given the button a
 * normal picture.
 */
#include "ui/translucent_button_win.h"

#include <commctrl.h>

#include <array>

namespace cv {
namespace {

// Families tried for texts, the first installed one wins; all show Chinese.
constexpr std::initializer_list<const wchar_t*> kTextFamilies = {
    L"Microsoft YaHei", L"微软雅黑", L"SimSun", L"WenQuanYi Micro Hei", L"Noto Sans CJK SC"};

}  // namespace

// The text starts as 12-point Arial in opaque black (ARGB 0xFF000000), left-aligned and vertically
// centred, until SetTextFont or SetTextColor changes it.
CTranslucentButton::CTranslucentButton()
    : CTranslucentWnd(kButtonSlotCount),
      m_format(0, LANG_NEUTRAL),
      m_pFont(CreateFontWithFallback({L"Arial"}, 12.0f, Gdiplus::UnitPoint)),
      m_brush(Gdiplus::Color(0xFF000000)) {
  m_format.SetAlignment(Gdiplus::StringAlignmentNear);
  m_format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
}

CTranslucentButton::~CTranslucentButton() {
  auto lock = LockFrames();
  // Cleared under the frame lock, so no frame reads the shown picture while the button is torn
  // down.
  m_pShownImage = nullptr;
}

bool CTranslucentButton::LoadStateImages(const StateImageIds& ids) {
  // Decoded before the frame lock is taken, so frames do not wait for it;
  // the table then changes in one step, so no frame sees it half-filled.
  SkinImage normal = ids.normal != 0 ? LoadSkinImage(ids.normal) : nullptr;
  // A missing resource decodes to an empty picture: as good as none.
  if (normal && (normal->GetWidth() == 0 || normal->GetHeight() == 0)) normal.reset();
  // Without a usable normal picture, the other ids are not even loaded.
  if (!normal) {
    ReleaseImages();  // also clears the shown picture (OnImagesChanged)
    return false;
  }
  std::array<SkinImage, kButtonSlotCount> slots;
  const std::pair<ButtonSlot, unsigned> others[] = {
      {kSlotHover, ids.hover}, {kSlotPressed, ids.pressed}, {kSlotDisabled, ids.disabled}, {kSlotChecked, ids.checked}};
  for (const auto& [slot, id] : others) {
    // A zero id leaves its slot null, so ChooseButtonSlot falls back to the normal picture for
    // that state.
    if (id != 0) slots[slot] = LoadSkinImage(id);
  }
  // Read before the move below, which leaves `normal` null.
  const UINT width = normal->GetWidth();
  const UINT height = normal->GetHeight();
  slots[kSlotNormal] = std::move(normal);
  {
    auto lock = LockFrames();
    for (std::size_t i = 0; i < kButtonSlotCount; ++i) m_images[i].swap(slots[i]);
    // Shows the normal picture; the next RefreshState picks the one the current state calls for.
    m_pShownImage = m_images[kSlotNormal].get();
  }
  // The old pictures (now in `slots`) are freed on return, outside the lock.
  InvalidateFrame();
  // Outside the frame lock: from a worker this waits for the UI thread, so
  // it is done only when the size does change.
  HWND hwnd = Hwnd();
  RECT current{};
  // For example, a 120x40 picture on a window already 120x40 makes no SetWindowPos call; a failed
  // GetWindowRect resizes anyway.
  if (!::GetWindowRect(hwnd, &current) || current.right - current.left != static_cast<LONG>(width) ||
      current.bottom - current.top != static_cast<LONG>(height)) {
    ::SetWindowPos(hwnd, nullptr, 0, 0, static_cast<int>(width), static_cast<int>(height),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
  }
  return true;
}

void CTranslucentButton::OnImagesChanged() {
  // Never keep pointing at a released picture.
  bool held = false;
  for (const SkinImage& slot : m_images) held = held || (slot && slot.get() == m_pShownImage);
  if (!held) m_pShownImage = nullptr;
}

void CTranslucentButton::SetTextFont(Gdiplus::REAL size) {
  // Sized in pixels, unlike the starting font, which is sized in points.
  std::unique_ptr<Gdiplus::Font> font = CreateChineseFont(kTextFamilies, size, Gdiplus::UnitPixel);
  {
    auto lock = LockFrames();
    // The old font ends up in `font` and is freed when the function returns, after the lock is
    // released.
    m_pFont.swap(font);
  }
  InvalidateFrame();
}

void CTranslucentButton::SetTextColor(Gdiplus::ARGB color) {
  {
    auto lock = LockFrames();
    m_brush.SetColor(Gdiplus::Color(color));
  }
  InvalidateFrame();
}

std::wstring CTranslucentButton::TextFontFamily() {
  auto lock = LockFrames();
  return m_pFont ? FontFamilyName(*m_pFont) : std::wstring();
}

Gdiplus::Image* CTranslucentButton::ShownImage() {
  auto lock = LockFrames();
  return m_pShownImage;
}

void CTranslucentButton::RefreshState() {
  bool changed = false;
  {
    auto lock = LockFrames();
    std::array<bool, kButtonSlotCount> present{};
    for (std::size_t i = 0; i < kButtonSlotCount; ++i) present[i] = m_images[i] != nullptr;
    const ButtonVisualState state{m_bHovering, m_bPressed, IsDisabled(), m_bChecked};
    Gdiplus::Image* chosen = m_images[ChooseButtonSlot(state, present)].get();
    // The change is noted under the lock but reported outside it, and only when the picture really
    // changed.
    if (chosen != m_pShownImage) {
      m_pShownImage = chosen;
      changed = true;
    }
  }
  if (changed) NotifyChanged();
}

void CTranslucentButton::DrawControl(Gdiplus::Graphics& graphics) {
  // A button without a picture draws no text either.
  if (!m_pShownImage) return;
  const Gdiplus::RectF rect = RectInParent();
  graphics.DrawImage(m_pShownImage, rect);
  const std::wstring text = ShortenButtonText(Text());
  if (text.empty() || !m_pFont) return;
  graphics.DrawString(text.c_str(), static_cast<INT>(text.size()), m_pFont.get(), rect, &m_format, &m_brush);
}

LRESULT CTranslucentButton::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  switch (msg) {
    case WM_MOUSEMOVE: {
      // Tracking is requested once per entry of the pointer; WM_MOUSELEAVE clears the flag so the
      // next move requests it again. A 1 ms hover time makes WM_MOUSEHOVER follow almost at once.
      if (!m_bTrackingMouse) {
        TRACKMOUSEEVENT tme{};
        tme.cbSize = sizeof(tme);
        tme.dwFlags = TME_HOVER | TME_LEAVE;
        tme.hwndTrack = Hwnd();
        tme.dwHoverTime = 1;
        m_bTrackingMouse = ::_TrackMouseEvent(&tme) != FALSE;
      }
      ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
      return DefaultProc(msg, wParam, lParam);
    }
    case WM_MOUSEHOVER:
      m_bHovering = true;
      RefreshState();
      return 0;
    case WM_MOUSELEAVE:
      m_bHovering = false;
      m_bTrackingMouse = false;
      RefreshState();
      return 0;
    case WM_LBUTTONDOWN:
      m_bPressed = true;
      RefreshState();
      return DefaultProc(msg, wParam, lParam);
    case WM_LBUTTONUP: {
      m_bPressed = false;
      // The coordinates go through short, so a release left of or above the client area gives
      // negative values and falls outside `client`.
      POINT pt{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      RECT client{};
      ::GetClientRect(Hwnd(), &client);
      if (::PtInRect(&client, pt)) {
        m_bChecked = CheckedAfterReleaseInside(m_bChecked,
                                               static_cast<unsigned long>(::GetWindowLongPtrW(Hwnd(), GWL_STYLE)));
      } else {
        // A release outside drops the hover state, so the hover picture does not stay after a drag
        // out of the button.
        m_bHovering = false;
      }
      RefreshState();
      return DefaultProc(msg, wParam, lParam);
    }
    default:
      return CTranslucentWnd::OnMessage(msg, wParam, lParam, handled);
  }
}

}  // namespace cv
