// A dialog presented as a per-pixel-alpha layered window: every frame is the
// PNG background with the attached drawn controls composed on top, handed to
// UpdateLayeredWindow. The template's child windows still exist (they get the
// mouse and keep texts and states) but are never seen themselves. Whatever
// must stay a real visible window lives on a companion CStandardDialog, which
// floats over this one at a fixed offset and is see-through by a colour key.
//
// Window creation. Our dialog base gets no WM_CREATE through its dialog
// procedure, so what the window needs before it is first shown is done at the
// start of WM_INITDIALOG (the template's WS_VISIBLE takes effect only after
// it): centring on the work area, creating and showing the companion,
// removing the caption and sizing the window to the background. Then
// SetupControls runs (a derived dialog binds its controls there, first), the
// first frame is presented and the 100 ms timer (identifier 0) starts.
//
// Frames. ComposeFrame draws the background and the visible controls, in
// attach order, into a 32-bit premultiplied-alpha surface through GDI+, so
// that images and anti-aliased text both carry alpha. RenderFrame composes
// into a DIB section kept between frames and presents it. Frames and every
// replacement of a control's images hold RenderLock(), so no frame draws a
// released image. Frames are presented on the dialog's own thread only:
// RenderFrame or a control notification on another thread marks the frame
// dirty and asks the dialog's thread for it, so no thread ever waits for the
// UI thread while holding the lock.
//
// Idle cost. A dirty mark is set by every change of a shown thing (text,
// image, position, visibility, enabled, hover and press state, progress). The
// timer composes only while it is set. A control notification (visibility,
// shown state picture) asks for a frame through a posted message, on any
// thread: it is composed as soon as the message in hand is done, once for
// all the changes that message made (a press that hides one control, shows
// another and swaps pictures costs one frame, not three, and the handler
// does not wait for any). RenderFrame itself always composes.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <gdiplus.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dialog_win.h"
#include "platform/win_handle.h"
#include "ui/skin_image_win.h"
#include "ui/translucent_wnd_win.h"

namespace cv {

// A dialog whose background, painted in the key colour, is transparent, so
// that only its child controls show.
class CStandardDialog : public CDialogBase {
 public:
  CStandardDialog(UINT templateId, COLORREF key, HWND parent);
  ~CStandardDialog() override;

  COLORREF KeyColor() const { return m_clrKey; }

 protected:
  BOOL OnInitDialog() override;
  // Both send WM_CLOSE to the parent first, then end this dialog.
  void OnOK() override;
  void OnCancel() override;

  COLORREF m_clrKey;
  UniqueGdiObject m_brKey;

 private:
  static LRESULT CALLBACK KeySubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                          DWORD_PTR refData);
  void CloseParent();
  HWND m_subclassed = nullptr;
};

class CTranslucentDialog : public CDialogBase, public IRenderListener {
 public:
  // Offset of the companion's top-left corner from this dialog's client origin.
  static constexpr int kCompanionOffsetX = 274;
  static constexpr int kCompanionOffsetY = 158;
  static constexpr UINT_PTR kRenderTimerId = 0;
  static constexpr UINT kRenderPeriodMs = 100;

  CTranslucentDialog(UINT templateId, UINT backgroundId, HWND parent);
  ~CTranslucentDialog() override;

  // Composes one frame and presents it. On another thread than the dialog's,
  // the frame is composed on the dialog's thread shortly after.
  void RenderFrame();
  // Composes one frame into `bits`: width x height premultiplied BGRA pixels,
  // top row first, 4 * width bytes per row.
  void ComposeFrame(std::uint32_t* bits, int width, int height);

  // Size of the background and so of every frame (0 x 0 without one).
  int FrameWidth() const { return m_frameWidth; }
  int FrameHeight() const { return m_frameHeight; }
  // Frames composed so far, and whether the shown state has changed since the last.
  std::uint64_t FramesComposed() const { return m_framesComposed.load(); }
  bool IsFrameDirty() const { return m_dirty.load(); }
  CStandardDialog* Companion() const { return m_pCompanion.get(); }
  // When set, every timer tick composes and presents a frame whether or not
  // anything changed (the cost the dirty mark saves; for measurements).
  void SetComposeEveryTick(bool everyTick) { m_composeEveryTick.store(everyTick); }

  // IRenderListener
  void OnControlChanged(CTranslucentWnd* control) override;
  std::recursive_mutex& RenderLock() override { return m_renderLock; }
  void InvalidateFrame() override { m_dirty.store(true); }

 protected:
  // A new companion (its window not made yet) with this dialog as parent, or null.
  virtual std::unique_ptr<CStandardDialog> CreateCompanionDialog() = 0;
  // Binds, places and skins the controls and attaches them in draw order.
  virtual void SetupControls() = 0;
  // Sets this dialog as the control's listener and appends it to the draw
  // list; during SetupControls only. The list does not own the control.
  void AttachControl(CTranslucentWnd& control);

  BOOL OnInitDialog() override;
  INT_PTR OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;

  BLENDFUNCTION m_blend{};
  SkinImage m_pBackground;
  bool m_bDragMove = true;
  bool m_bCenterOnOpen = true;
  std::unique_ptr<CStandardDialog> m_pCompanion;
  std::vector<CTranslucentWnd*> m_controls;

 private:
  void OnCreateWindow();
  bool OnDialogThread() const;
  void RequestFrame();
  bool EnsureSurface(int width, int height);
  void Present(int width, int height);

  std::recursive_mutex m_renderLock;
  std::atomic<bool> m_dirty{true};
  std::atomic<bool> m_requestPosted{false};
  std::atomic<bool> m_composeEveryTick{false};
  std::atomic<std::uint64_t> m_framesComposed{0};
  int m_frameWidth = 0;
  int m_frameHeight = 0;
  // The frame surface, kept between frames; guarded by m_renderLock.
  UniqueMemoryDc m_surfaceDc;
  UniqueGdiObject m_surfaceBitmap;
  HGDIOBJ m_surfacePrevious = nullptr;
  std::uint32_t* m_surfaceBits = nullptr;
  int m_surfaceWidth = 0;
  int m_surfaceHeight = 0;
  // The background alone at the size of the last frame composed; guarded by m_renderLock.
  std::vector<std::uint32_t> m_backgroundBits;
  int m_backgroundWidth = 0;
  int m_backgroundHeight = 0;
};

}  // namespace cv
