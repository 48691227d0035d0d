// The base of the controls drawn on a layered dialog. Each control is bound
// to a real child window of the dialog's template (which keeps the mouse, the
// text, the enabled state and the position) and is seen only through
// DrawControl, which the dialog calls for every frame while the control is
// visible.
//
// Threads: binding, the message handlers and the destructor run on the
// thread that owns the window. ShowControl, image replacement and the
// ordinary window calls (SetWindowText, EnableWindow) may come from any
// thread. The image table is guarded by the dialog's frame lock, which every
// frame holds while it draws, so no frame ever draws a released image.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <gdiplus.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/skin_image_win.h"
#include "platform/sync.h"

namespace cv {

class CTranslucentWnd;

// How drawn controls reach the dialog that composes their frames.
class IRenderListener {
 public:
  virtual ~IRenderListener() = default;
  // A change that shows at once (visibility, the shown state picture).
  virtual void OnControlChanged(CTranslucentWnd* control) = 0;
  // The lock that serialises frames with the replacement of control images.
  // Recursive; never held while a message is sent to another thread.
  virtual std::recursive_mutex& RenderLock() = 0;
  // Something shown has changed (text, image, position); the next timer tick
  // composes a frame.
  virtual void InvalidateFrame() = 0;
};

// A GDI+ font of the first installed family of `families`, falling back to
// the generic sans-serif family; null only when no font can be made at all.
std::unique_ptr<Gdiplus::Font> CreateFontWithFallback(std::initializer_list<const wchar_t*> families,
                                                      Gdiplus::REAL size, Gdiplus::Unit unit);

// A GDI+ font for texts that may be Chinese: the first installed family of
// `families`; when none is installed, an installed family of the Chinese
// (GB2312) character set; the generic sans-serif family only when there is
// no such family either. Null only when no font can be made at all.
std::unique_ptr<Gdiplus::Font> CreateChineseFont(std::initializer_list<const wchar_t*> families, Gdiplus::REAL size,
                                                 Gdiplus::Unit unit);

// The family name of `font`; empty when it cannot be read.
std::wstring FontFamilyName(const Gdiplus::Font& font);

class CTranslucentWnd {
 public:
  explicit CTranslucentWnd(std::size_t imageSlots);
  virtual ~CTranslucentWnd();
  CTranslucentWnd(const CTranslucentWnd&) = delete;
  CTranslucentWnd& operator=(const CTranslucentWnd&) = delete;

  // Binds the object to child `id` of `parent`, or to `hwnd`; on the window's
  // own thread. The flags are read from the window's style once.
  bool SubclassDlgItem(int id, HWND parent);
  bool SubclassWindow(HWND hwnd);
  HWND Hwnd() const { return m_hwnd.load(); }

  void SetRenderListener(IRenderListener* listener) { m_pListener.store(listener); }

  // Draws the control into the frame being composed; called with the frame
  // lock held, only while the control is visible.
  virtual void DrawControl(Gdiplus::Graphics& graphics) = 0;
  // Re-evaluates the look after a change of state; the base tells the listener.
  virtual void RefreshState();

  // Shows or hides the window and the drawn control; returns ShowWindow's result.
  BOOL ShowControl(int showCommand);
  bool IsVisible() const { return m_bVisible.load(); }
  bool IsDisabled() const { return m_bDisabled.load(); }

  // Releases every image; the table keeps its length.
  void ReleaseImages();
  // Releases the image in slot `index`; nothing when out of range or empty.
  void ReleaseImage(std::size_t index);
  // Puts `image` into slot `index`, releasing the one there; false when the
  // index is out of range.
  bool SetImage(std::size_t index, SkinImage image);
  std::size_t ImageCount() const { return m_images.size(); }

  // The window's text as last set (kept from WM_SETTEXT, so that frames never
  // ask the window across threads).
  std::wstring Text() const;

 protected:
  // Called once when the object is bound to its window.
  virtual void PreSubclassWindow();
  // Handles one message of the bound window; set `handled` to false (it is
  // true on entry) to pass it on to the window's own procedure. Derived
  // classes call their base for what they do not handle.
  virtual LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
  // The window's own processing of a message, for handlers that run it first.
  LRESULT DefaultProc(UINT msg, WPARAM wParam, LPARAM lParam);
  // Called with the frame lock held after slots of the table changed.
  virtual void OnImagesChanged() {}

  std::unique_lock<std::recursive_mutex> LockFrames();
  void NotifyChanged();
  void InvalidateFrame();
  // The window's rectangle in its parent's client coordinates.
  Gdiplus::RectF RectInParent() const;

  // Slots; each non-null entry is owned. Guarded by the frame lock.
  std::vector<SkinImage> m_images;
  std::atomic<IRenderListener*> m_pListener{nullptr};
  std::atomic<bool> m_bDisabled{false};
  std::atomic<bool> m_bVisible{true};

 private:
  static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                       DWORD_PTR refData);
  void Unbind();
  void CacheText();

  std::atomic<HWND> m_hwnd{nullptr};
  std::recursive_mutex m_ownLock;  // frames of a control without a listener
  mutable Mutex m_textLock;
  std::wstring m_text;
};

}  // namespace cv
