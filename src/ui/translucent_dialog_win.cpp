/*
 * Implements two dialogs: a companion made see-through by a colour key, and a per-pixel-alpha
 * dialog that composes its background and attached controls into one bitmap and pushes it with
 * UpdateLayeredWindow. The translucent dialog's OnInitDialog reshapes and places the window,
 * creates the companion, calls SetupControls, renders once and starts the timer. A frame goes
 * RenderFrame, EnsureSurface, ComposeFrame, Present, on the dialog's thread and under the render
 * lock. Other threads only set the atomic dirty mark and post one render request. The timer or
 * that posted message composes the frame later.
 */
#include "ui/translucent_dialog_win.h"

#include <commctrl.h>

#include <cstring>
#include <new>

namespace cv {
namespace {

using UpdateLayeredWindowFn = BOOL(WINAPI*)(HWND, HDC, POINT*, SIZE*, HDC, POINT*, COLORREF, BLENDFUNCTION*, DWORD);
using SetLayeredWindowAttributesFn = BOOL(WINAPI*)(HWND, COLORREF, BYTE, DWORD);

// Resolved by name once; user32 stays loaded for the life of the process.
UpdateLayeredWindowFn UpdateLayeredWindowEntry() {
  // The lambda runs on the first call only, under C++ static initialisation rules. When user32 or
  // the export is missing, the cached null makes every Present return without drawing.
  static const UpdateLayeredWindowFn fn = [] {
    HMODULE user32 = ::GetModuleHandleW(L"User32.DLL");
    return user32 ? reinterpret_cast<UpdateLayeredWindowFn>(
                        reinterpret_cast<void*>(::GetProcAddress(user32, "UpdateLayeredWindow")))
                  : nullptr;
  }();
  return fn;
}

// Asks the dialog's own thread for a frame (posted, so no one waits).
UINT RenderRequestMessage() {
  // A registered message lies outside the WM_USER and WM_APP ranges, so it cannot clash with the
  // dialog's own message ids. The id is cached after the first call.
  static const UINT msg = ::RegisterWindowMessageW(L"Cv.TranslucentDialog.RenderRequest");
  return msg;
}

// Answered with the number of frames composed so far, for tools that watch
// the window from another process.
UINT FramesComposedMessage() {
  // Registering the same string returns the same id in every process, so an outside tool can send
  // this message by name.
  static const UINT msg = ::RegisterWindowMessageW(L"Cv.TranslucentDialog.FramesComposed");
  return msg;
}

}  // namespace

// ---------------------------------------------------------------------------
// CStandardDialog

CStandardDialog::CStandardDialog(UINT templateId, COLORREF key, HWND parent)
    : CDialogBase(templateId, parent), m_clrKey(key) {}

// WM_NCDESTROY normally removes the subclass and clears m_subclassed. This covers an object that
// is destroyed while its window still exists.
CStandardDialog::~CStandardDialog() {
  if (m_subclassed) ::RemoveWindowSubclass(m_subclassed, &CStandardDialog::KeySubclassProc, 1);
}

BOOL CStandardDialog::OnInitDialog() {
  CDialogBase::OnInitDialog();
  HWND hwnd = Hwnd();
  // If CreateSolidBrush fails, the subclass passes WM_CTLCOLORDLG on, and the background is not
  // painted in the key colour.
  m_brKey.Reset(::CreateSolidBrush(m_clrKey));
  // The dialog manager takes a WM_CTLCOLORDLG brush from the window procedure's
  // result; a subclass answers it with the key brush.
  if (::SetWindowSubclass(hwnd, &CStandardDialog::KeySubclassProc, 1, reinterpret_cast<DWORD_PTR>(this))) {
    // Recorded so that the destructor and WM_NCDESTROY know whether a subclass is installed.
    m_subclassed = hwnd;
  }
  ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) | WS_EX_LAYERED);
  if (HMODULE user32 = ::LoadLibraryW(L"User32.DLL")) {
    auto fn = reinterpret_cast<SetLayeredWindowAttributesFn>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetLayeredWindowAttributes")));
    // With LWA_COLORKEY, every pixel painted in m_clrKey becomes transparent and the alpha
    // argument is ignored. The key-brush background therefore vanishes and only the children show.
    if (fn) fn(hwnd, m_clrKey, 0, LWA_COLORKEY);
    ::FreeLibrary(user32);
  }
  return TRUE;
}

LRESULT CALLBACK CStandardDialog::KeySubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                                  DWORD_PTR refData) {
  auto* self = reinterpret_cast<CStandardDialog*>(refData);
  if (msg == WM_CTLCOLORDLG && self->m_brKey) return reinterpret_cast<LRESULT>(self->m_brKey.Get());
  // Removing the subclass here means no later message reaches an object that may be gone. Clearing
  // m_subclassed stops the destructor from removing it a second time.
  if (msg == WM_NCDESTROY) {
    ::RemoveWindowSubclass(hwnd, &CStandardDialog::KeySubclassProc, 1);
    self->m_subclassed = nullptr;
  }
  return ::DefSubclassProc(hwnd, msg, wParam, lParam);
}

void CStandardDialog::CloseParent() {
  HWND parent = Parent();
  // IsWindow skips a parent that is already destroyed. SendMessage runs the parent's close
  // handling before this dialog ends.
  if (parent && ::IsWindow(parent)) ::SendMessageW(parent, WM_CLOSE, 0, 0);
}

// The parent goes first, so OK or Cancel on the companion ends the whole translucent dialog and
// not only the companion.
void CStandardDialog::OnOK() {
  CloseParent();
  CDialogBase::OnOK();
}

void CStandardDialog::OnCancel() {
  CloseParent();
  CDialogBase::OnCancel();
}

// ---------------------------------------------------------------------------
// CTranslucentDialog

CTranslucentDialog::CTranslucentDialog(UINT templateId, UINT backgroundId, HWND parent)
    : CDialogBase(templateId, parent), m_pBackground(LoadSkinImage(backgroundId)) {
  // Without a background the frame size stays 0 x 0, and RenderFrame never draws.
  if (m_pBackground) {
    m_frameWidth = static_cast<int>(m_pBackground->GetWidth());
    m_frameHeight = static_cast<int>(m_pBackground->GetHeight());
  }
}

CTranslucentDialog::~CTranslucentDialog() {
  // Stopping the timer first means no further tick composes a frame after the derived dialog's
  // controls have been destroyed.
  if (HWND hwnd = Hwnd()) ::KillTimer(hwnd, kRenderTimerId);
  std::lock_guard<std::recursive_mutex> lock(m_renderLock);
  m_controls.clear();  // the controls, members of the derived dialog, are gone
  // A bitmap still selected into a DC cannot be deleted, so the DC's original object is selected
  // back before either is released.
  if (m_surfaceDc && m_surfacePrevious) ::SelectObject(m_surfaceDc.Get(), m_surfacePrevious);
  m_surfaceBitmap.Reset();
  m_surfaceDc.Reset();
  m_pCompanion.reset();
}

void CTranslucentDialog::AttachControl(CTranslucentWnd& control) {
  // From here on, the control's LockFrames takes m_renderLock instead of its own mutex, so image
  // replacements and frames exclude each other.
  control.SetRenderListener(this);
  std::lock_guard<std::recursive_mutex> lock(m_renderLock);
  m_controls.push_back(&control);
  // The new control has to be drawn, so the next tick composes a frame.
  m_dirty.store(true);
}

bool CTranslucentDialog::OnDialogThread() const {
  HWND hwnd = Hwnd();
  // GetWindowThreadProcessId returns the thread that created the window, which is the one that
  // pumps its messages.
  return hwnd && ::GetWindowThreadProcessId(hwnd, nullptr) == ::GetCurrentThreadId();
}

void CTranslucentDialog::RequestFrame() {
  // The mark is set before posting, so the posted handler always finds it set.
  m_dirty.store(true);
  HWND hwnd = Hwnd();
  // exchange keeps at most one request outstanding. Any number of changes made while one message
  // is handled post a single message.
  if (hwnd && !m_requestPosted.exchange(true)) {
    // If posting fails, the flag is reset so that a later change can post again. The dirty mark
    // still lets the timer pick the change up.
    if (!::PostMessageW(hwnd, RenderRequestMessage(), 0, 0)) m_requestPosted.store(false);
  }
}

void CTranslucentDialog::OnControlChanged(CTranslucentWnd*) {
  RequestFrame();
}

void CTranslucentDialog::OnCreateWindow() {
  HWND hwnd = Hwnd();
  const int width = m_frameWidth;
  const int height = m_frameHeight;
  RECT current{};
  ::GetWindowRect(hwnd, &current);
  // Starting from the current position means that, with m_bCenterOnOpen false, the window stays
  // where the template put it and only its size changes.
  int x = current.left;
  int y = current.top;
  if (m_bCenterOnOpen) {
    // The template's style still has its caption here; the window sits off
    // exact centre by half of the difference, as it always has.
    RECT frame{0, 0, width, height};
    ::AdjustWindowRect(&frame, static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE);
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Example: a 1920 x 1040 work area at (0,0), and a 600 x 400 background to which the caption
    // and frame add 16 x 39, give x = (1920 - 616) / 2 = 652 and y = (1040 - 439) / 2 = 300.
    x = work.left + ((work.right - work.left) - (frame.right - frame.left)) / 2;
    y = work.top + ((work.bottom - work.top) - (frame.bottom - frame.top)) / 2;
  }
  // The companion is made before the SetWindowPos below. The WM_MOVE and WM_SIZE that follow from
  // it then place and size the companion.
  m_pCompanion = CreateCompanionDialog();
  if (m_pCompanion) {
    if (m_pCompanion->Create()) {
      ::ShowWindow(m_pCompanion->Hwnd(), SW_SHOW);
    } else {
      // A companion whose window could not be made is dropped. Every later m_pCompanion check sees
      // null, and the dialog runs without one.
      m_pCompanion.reset();
    }
  }
  // No caption and no frame of any kind: the frame is presented at the
  // window's corner and the controls are drawn at their client positions, so
  // the client area must be the whole window.
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  // Clearing these styles and the ex-styles below, together with SWP_FRAMECHANGED, leaves no
  // non-client area. Client and window coordinates then coincide.
  const LONG_PTR frameStyles = WS_CAPTION | WS_THICKFRAME | WS_BORDER | WS_DLGFRAME;
  ::SetWindowLongPtrW(hwnd, GWL_STYLE, (style & ~frameStyles) | WS_POPUP);
  const LONG_PTR exStyle = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  const LONG_PTR frameExStyles = WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE | WS_EX_STATICEDGE;
  ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, exStyle & ~frameExStyles);
  ::SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

BOOL CTranslucentDialog::OnInitDialog() {
  OnCreateWindow();
  CDialogBase::OnInitDialog();
  // AC_SRC_ALPHA with a constant alpha of 255 makes UpdateLayeredWindow use each pixel's own
  // premultiplied alpha unchanged. This matches the PARGB pixels ComposeFrame writes.
  m_blend.BlendOp = AC_SRC_OVER;
  m_blend.BlendFlags = 0;
  m_blend.SourceConstantAlpha = 255;
  m_blend.AlphaFormat = AC_SRC_ALPHA;
  // Controls must be attached before the first RenderFrame, or the first frame shows only the
  // background.
  SetupControls();
  RenderFrame();
  ::SetTimer(Hwnd(), kRenderTimerId, kRenderPeriodMs, nullptr);
  return TRUE;
}

INT_PTR CTranslucentDialog::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg == RenderRequestMessage()) {
    // Cleared before composing, so a change made during this frame can post a fresh request.
    m_requestPosted.store(false);
    // A timer tick may already have composed the changes since the post, and then there is nothing
    // left to do.
    if (m_dirty.load()) RenderFrame();
    return 0;
  }
  if (msg == FramesComposedMessage()) return static_cast<INT_PTR>(m_framesComposed.load());
  switch (msg) {
    case WM_ERASEBKGND:
      return TRUE;
    case WM_MOVE: {
      HWND companion = m_pCompanion ? m_pCompanion->Hwnd() : nullptr;
      if (companion) {
        // WM_MOVE packs the client origin as two signed 16-bit values. They are negative on a
        // monitor to the left of or above the primary one.
        const int x = static_cast<short>(LOWORD(lParam));
        const int y = static_cast<short>(HIWORD(lParam));
        ::SetWindowPos(companion, nullptr, x + kCompanionOffsetX, y + kCompanionOffsetY, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      break;
    }
    case WM_SIZE: {
      HWND companion = m_pCompanion ? m_pCompanion->Hwnd() : nullptr;
      if (companion) {
        ::SetWindowPos(companion, nullptr, 0, 0, LOWORD(lParam), HIWORD(lParam),
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      break;
    }
    case WM_LBUTTONDOWN:
      // SC_MOVE | HTCAPTION starts the system's move loop as if the caption were dragged.
      // SendMessage returns when the drag ends.
      if (m_bDragMove) ::SendMessageW(Hwnd(), WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
      break;
    case WM_TIMER:
      // With no dirty mark, a tick does nothing. An idle dialog therefore composes no frames
      // instead of ten a second.
      if (wParam == kRenderTimerId && (m_dirty.load() || m_composeEveryTick.load())) RenderFrame();
      break;
    default:
      return CDialogBase::OnMessage(msg, wParam, lParam, handled);
  }
  // handled = false lets the base dialog processing also run for the cases that broke out of the
  // switch.
  handled = false;  // the default processing runs as well
  return 0;
}

bool CTranslucentDialog::EnsureSurface(int width, int height) {
  // The surface is reused while its size matches. Only a size change, or an earlier failed
  // attempt, rebuilds it.
  if (m_surfaceBits && m_surfaceWidth == width && m_surfaceHeight == height) return true;
  if (m_surfaceDc && m_surfacePrevious) ::SelectObject(m_surfaceDc.Get(), m_surfacePrevious);
  m_surfacePrevious = nullptr;
  m_surfaceBitmap.Reset();
  m_surfaceBits = nullptr;
  // The memory DC is kept across rebuilds; only the bitmap is replaced.
  if (!m_surfaceDc) m_surfaceDc.Reset(::CreateCompatibleDC(nullptr));
  if (!m_surfaceDc) return false;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top row first, as ComposeFrame writes it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // Example: 600 x 400 pixels give 600 * 4 * 400 = 960000 bytes. At 32 bits per pixel rows need no
  // padding, so the stride equals the width * 4 that ComposeFrame uses.
  info.bmiHeader.biSizeImage = static_cast<DWORD>(width) * 4u * static_cast<DWORD>(height);
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) ::DeleteObject(bitmap);
    return false;  // this frame is skipped; the next one tries again
  }
  m_surfaceBitmap.Reset(bitmap);
  // The DC's previous object is kept, to be selected back before this bitmap is released.
  m_surfacePrevious = ::SelectObject(m_surfaceDc.Get(), bitmap);
  m_surfaceBits = static_cast<std::uint32_t*>(bits);
  m_surfaceWidth = width;
  m_surfaceHeight = height;
  return true;
}

void CTranslucentDialog::ComposeFrame(std::uint32_t* bits, int width, int height) {
  // Empty or negative sizes compose nothing and leave the frame counter unchanged.
  if (!bits || width <= 0 || height <= 0) return;
  std::lock_guard<std::recursive_mutex> lock(m_renderLock);
  m_dirty.store(false);  // a change from here on asks for the next frame
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The background never changes: drawn once at this size (most of a
  // frame's cost), every frame starts as a copy of it.
  bool copied = false;
  if (m_pBackground) {
    try {
      // The cache is redrawn only when the size changes. With the constant size that RenderFrame
      // passes, it is drawn once.
      if (m_backgroundWidth != width || m_backgroundHeight != height) {
        // Zeroed first, so if the allocation throws, the next frame does not take the cache as
        // valid and tries again.
        m_backgroundWidth = m_backgroundHeight = 0;  // until it is drawn
        m_backgroundBits.assign(pixels, 0);
        // The GDI+ bitmap wraps the vector's storage with a stride of width * 4, so drawing writes
        // straight into the cache.
        Gdiplus::Bitmap target(width, height, width * 4, PixelFormat32bppPARGB,
                               reinterpret_cast<BYTE*>(m_backgroundBits.data()));
        Gdiplus::Graphics graphics(&target);
        graphics.SetSmoothingMode(Gdiplus::SmoothingModeNone);
        graphics.DrawImage(m_pBackground.get(), Gdiplus::Rect(0, 0, m_frameWidth, m_frameHeight));
        // The synchronous flush makes sure the pixels are in the vector before memcpy reads them.
        graphics.Flush(Gdiplus::FlushIntentionSync);
        m_backgroundWidth = width;
        m_backgroundHeight = height;
      }
      // Four bytes per pixel: one 32-bit premultiplied ARGB value each.
      std::memcpy(bits, m_backgroundBits.data(), pixels * 4u);
      copied = true;
    } catch (const std::bad_alloc&) {
      // Frees the vector's memory. The recorded sizes stay 0, so the next frame tries to cache
      // again.
      m_backgroundBits = {};  // no memory to keep it: drawn into the frame
    }
  }
  // Without a copied background, the frame starts fully transparent, so old pixels left in the
  // reused surface never show.
  if (!copied) std::memset(bits, 0, pixels * 4u);
  {
    Gdiplus::Bitmap target(width, height, width * 4, PixelFormat32bppPARGB, reinterpret_cast<BYTE*>(bits));
    Gdiplus::Graphics graphics(&target);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeNone);
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
    // The background is drawn straight into the frame only when the cache could not be used.
    if (m_pBackground && !copied) {
      graphics.DrawImage(m_pBackground.get(), Gdiplus::Rect(0, 0, m_frameWidth, m_frameHeight));
    }
    // Attach order is draw order, so later controls are painted over earlier ones. Hidden controls
    // are skipped but stay in the list.
    for (CTranslucentWnd* control : m_controls) {
      if (control->IsVisible()) control->DrawControl(graphics);
    }
    // The Graphics and Bitmap are destroyed at the closing brace, after this flush and before
    // Present reads the surface.
    graphics.Flush(Gdiplus::FlushIntentionSync);
  }
  // Counts every composed frame, including those from a direct ComposeFrame call.
  m_framesComposed.fetch_add(1);
}

void CTranslucentDialog::Present(int width, int height) {
  UpdateLayeredWindowFn update = UpdateLayeredWindowEntry();
  if (!update) return;
  HWND hwnd = Hwnd();
  WindowDc windowDc(hwnd);
  RECT rect{};
  ::GetWindowRect(hwnd, &rect);
  // The window's own screen position is passed back, so presenting never moves the window.
  POINT destination{rect.left, rect.top};
  SIZE size{width, height};
  POINT source{0, 0};
  ::GdiFlush();
  // The colour key of 0 is unused with ULW_ALPHA; m_blend supplies per-pixel alpha instead.
  update(hwnd, windowDc.Get(), &destination, &size, m_surfaceDc.Get(), &source, 0, &m_blend, ULW_ALPHA);
}

void CTranslucentDialog::RenderFrame() {
  HWND hwnd = Hwnd();
  if (!m_pBackground || !hwnd) return;
  // From another thread this only marks the frame dirty and posts a request. The caller never
  // waits for the UI thread while it may hold the render lock.
  if (!OnDialogThread()) {
    RequestFrame();
    return;
  }
  const int width = m_frameWidth;
  const int height = m_frameHeight;
  std::lock_guard<std::recursive_mutex> lock(m_renderLock);
  const LONG_PTR exStyle = ::GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  // UpdateLayeredWindow works only on a window with WS_EX_LAYERED, so the style is reasserted
  // before each frame.
  if (!(exStyle & WS_EX_LAYERED)) ::SetWindowLongPtrW(hwnd, GWL_EXSTYLE, exStyle | WS_EX_LAYERED);
  // The dirty mark is not cleared when this fails, so the next tick tries again.
  if (!EnsureSurface(width, height)) return;
  ComposeFrame(m_surfaceBits, width, height);
  Present(width, height);
}

}  // namespace cv
