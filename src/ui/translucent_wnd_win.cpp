/*
 * Gives a real child window a drawn twin. The control subclasses the window and mirrors its
 * visibility, enabled state and text, then reports changes to its render listener, which composes
 * the frames. Image slots are replaced under the listener's render lock, or under the control's
 * own mutex before a listener is set. Old images are released only after that lock is let go. The
 * subclass procedure hands each message to OnMessage, which runs the default handling first and
 * then updates the mirror. Helpers build a GDI+ font from a list of family names, falling back to
 * installed Chinese families or the generic sans-serif.
 */
#include "ui/translucent_wnd_win.h"

#include <commctrl.h>

#include <utility>

#include "platform/win_handle.h"
#include "platform/sync.h"

namespace cv {
namespace {

int CALLBACK CollectTrueTypeFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM param) {
  // GDI+ draws TrueType and OpenType faces only; '@' names are vertical variants.
  if ((type & TRUETYPE_FONTTYPE) && font->lfFaceName[0] != L'@') {
    reinterpret_cast<std::vector<std::wstring>*>(param)->emplace_back(font->lfFaceName);
  }
  // Returning 1 continues the enumeration through every matching face.
  return 1;
}

// The installed families that have the Chinese (GB2312) character set.
std::vector<std::wstring> ChineseFamilies() {
  std::vector<std::wstring> names;
  // A failed DC yields no names, and CreateChineseFont falls through to the generic font.
  UniqueMemoryDc dc(::CreateCompatibleDC(nullptr));
  if (!dc) return names;
  LOGFONTW query{};
  // An empty lfFaceName asks for every face name in that character set.
  query.lfCharSet = GB2312_CHARSET;
  ::EnumFontFamiliesExW(dc.Get(), &query, &CollectTrueTypeFamily, reinterpret_cast<LPARAM>(&names), 0);
  return names;
}

std::unique_ptr<Gdiplus::Font> InstalledFont(const wchar_t* name, Gdiplus::REAL size, Gdiplus::Unit unit) {
  Gdiplus::FontFamily family(name);
  // A name GDI+ cannot find fails here, so the caller moves on to the next candidate.
  if (family.GetLastStatus() != Gdiplus::Ok || !family.IsAvailable()) return nullptr;
  std::unique_ptr<Gdiplus::Font> font(new Gdiplus::Font(&family, size, Gdiplus::FontStyleRegular, unit));
  if (font && font->GetLastStatus() == Gdiplus::Ok && font->IsAvailable()) return font;
  return nullptr;
}

std::unique_ptr<Gdiplus::Font> GenericFont(Gdiplus::REAL size, Gdiplus::Unit unit) {
  // GenericSansSerif returns a family object that GDI+ owns, so it is only pointed to here.
  const Gdiplus::FontFamily* generic = Gdiplus::FontFamily::GenericSansSerif();
  if (!generic) return nullptr;
  std::unique_ptr<Gdiplus::Font> font(new Gdiplus::Font(generic, size, Gdiplus::FontStyleRegular, unit));
  if (!font || font->GetLastStatus() != Gdiplus::Ok) return nullptr;
  return font;
}

}  // namespace

std::unique_ptr<Gdiplus::Font> CreateFontWithFallback(std::initializer_list<const wchar_t*> families,
                                                      Gdiplus::REAL size, Gdiplus::Unit unit) {
  for (const wchar_t* name : families) {
    if (auto font = InstalledFont(name, size, unit)) return font;
  }
  // Reached only when every listed family fails; the result may still be null.
  return GenericFont(size, unit);
}

std::unique_ptr<Gdiplus::Font> CreateChineseFont(std::initializer_list<const wchar_t*> families, Gdiplus::REAL size,
                                                 Gdiplus::Unit unit) {
  for (const wchar_t* name : families) {
    if (auto font = InstalledFont(name, size, unit)) return font;
  }
  // Installed Chinese families in enumeration order; the first that GDI+ can build is used.
  for (const std::wstring& name : ChineseFamilies()) {
    if (auto font = InstalledFont(name.c_str(), size, unit)) return font;
  }
  return GenericFont(size, unit);
}

std::wstring FontFamilyName(const Gdiplus::Font& font) {
  Gdiplus::FontFamily family;
  if (font.GetFamily(&family) != Gdiplus::Ok) return {};
  // GetFamilyName writes at most LF_FACESIZE wide characters, including the terminator.
  WCHAR name[LF_FACESIZE] = {};
  if (family.GetFamilyName(name, LANG_NEUTRAL) != Gdiplus::Ok) return {};
  return name;
}

CTranslucentWnd::CTranslucentWnd(std::size_t imageSlots) : m_images(imageSlots) {}

// Unbind comes first, so no further message reaches this object. The images are moved out under
// the frame lock and freed when `images` goes out of scope, after the lock is let go.
CTranslucentWnd::~CTranslucentWnd() {
  Unbind();
  std::vector<SkinImage> images;
  {
    auto lock = LockFrames();
    images.swap(m_images);
  }
}

bool CTranslucentWnd::SubclassDlgItem(int id, HWND parent) { return SubclassWindow(::GetDlgItem(parent, id)); }

bool CTranslucentWnd::SubclassWindow(HWND hwnd) {
  // A control binds to one window; a second call while bound fails.
  if (!hwnd || m_hwnd.load()) return false;
  // The object's address is the subclass id, so Unbind removes exactly this control's subclass.
  if (!::SetWindowSubclass(hwnd, &CTranslucentWnd::SubclassProc, reinterpret_cast<UINT_PTR>(this),
                           reinterpret_cast<DWORD_PTR>(this))) {
    return false;
  }
  m_hwnd.store(hwnd);
  PreSubclassWindow();
  return true;
}

void CTranslucentWnd::Unbind() {
  // exchange means only the first of the destructor and WM_NCDESTROY removes the subclass; the
  // other finds null.
  HWND hwnd = m_hwnd.exchange(nullptr);
  if (hwnd) ::RemoveWindowSubclass(hwnd, &CTranslucentWnd::SubclassProc, reinterpret_cast<UINT_PTR>(this));
}

void CTranslucentWnd::PreSubclassWindow() {
  const LONG_PTR style = ::GetWindowLongPtrW(Hwnd(), GWL_STYLE);
  // The initial state comes from the style bits. Later changes arrive through ShowControl and
  // WM_ENABLE.
  m_bVisible.store((style & WS_VISIBLE) != 0);
  m_bDisabled.store((style & WS_DISABLED) != 0);
  CacheText();
}

void CTranslucentWnd::CacheText() {
  std::wstring text;
  const int length = ::GetWindowTextLengthW(Hwnd());
  if (length > 0) {
    // One extra character for the terminator that GetWindowTextW writes. The second resize trims
    // to the count it returns; for example, length 5 gives a 6-character buffer, then size 5.
    text.resize(static_cast<std::size_t>(length) + 1);
    text.resize(static_cast<std::size_t>(::GetWindowTextW(Hwnd(), text.data(), length + 1)));
  }
  bool changed = false;
  {
    std::lock_guard<Mutex> lock(m_textLock);
    // The listener is called only after m_textLock is released, so the text lock is never held
    // while the frame is marked.
    if (text != m_text) {
      m_text = std::move(text);
      changed = true;
    }
  }
  if (changed) InvalidateFrame();
}

std::wstring CTranslucentWnd::Text() const {
  std::lock_guard<Mutex> lock(m_textLock);
  return m_text;
}

std::unique_lock<std::recursive_mutex> CTranslucentWnd::LockFrames() {
  IRenderListener* listener = m_pListener.load();
  // The listener is read once, so the returned lock releases the same mutex it took.
  return std::unique_lock<std::recursive_mutex>(listener ? listener->RenderLock() : m_ownLock);
}

void CTranslucentWnd::NotifyChanged() {
  if (IRenderListener* listener = m_pListener.load()) listener->OnControlChanged(this);
}

// Only marks the frame dirty for the timer, unlike NotifyChanged, which asks for a frame at once.
void CTranslucentWnd::InvalidateFrame() {
  if (IRenderListener* listener = m_pListener.load()) listener->InvalidateFrame();
}

void CTranslucentWnd::RefreshState() { NotifyChanged(); }

BOOL CTranslucentWnd::ShowControl(int showCommand) {
  HWND hwnd = Hwnd();
  const BOOL result = ::ShowWindow(hwnd, showCommand);
  // Read back from the style because ShowWindow returns the previous visibility, not the new one.
  const bool visible = (::GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
  if (m_bVisible.exchange(visible) != visible) NotifyChanged();
  return result;
}

void CTranslucentWnd::ReleaseImages() {
  std::vector<SkinImage> released;  // freed after the lock is let go
  {
    auto lock = LockFrames();
    for (SkinImage& slot : m_images) {
      if (slot) released.push_back(std::move(slot));
    }
    // OnImagesChanged runs under the lock, so a derived class can update pointers into m_images
    // before any frame sees them.
    if (!released.empty()) OnImagesChanged();
  }
  if (!released.empty()) InvalidateFrame();
}

void CTranslucentWnd::ReleaseImage(std::size_t index) { SetImage(index, nullptr); }

bool CTranslucentWnd::SetImage(std::size_t index, SkinImage image) {
  if (index >= m_images.size()) return false;
  SkinImage released;
  {
    auto lock = LockFrames();
    // Clearing a slot that is already empty changes nothing and does not dirty the frame.
    if (!m_images[index] && !image) return true;
    // The old image is freed when `released` goes out of scope at the end of the function, outside
    // the lock.
    released = std::exchange(m_images[index], std::move(image));
    OnImagesChanged();
  }
  InvalidateFrame();
  return true;
}

Gdiplus::RectF CTranslucentWnd::RectInParent() const {
  HWND hwnd = Hwnd();
  RECT rc{};
  if (!hwnd || !::GetWindowRect(hwnd, &rc)) return {};
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(hwnd), reinterpret_cast<POINT*>(&rc), 2);
  return Gdiplus::RectF(static_cast<Gdiplus::REAL>(rc.left), static_cast<Gdiplus::REAL>(rc.top),
                        static_cast<Gdiplus::REAL>(rc.right - rc.left), static_cast<Gdiplus::REAL>(rc.bottom - rc.top));
}

LRESULT CTranslucentWnd::DefaultProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::DefSubclassProc(Hwnd(), msg, wParam, lParam);
}

LRESULT CTranslucentWnd::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  switch (msg) {
    case WM_ENABLE: {
      const LRESULT result = DefaultProc(msg, wParam, lParam);
      const bool disabled = wParam == FALSE;  // any other value means enabled
      // RefreshState is virtual: the base only asks for a frame, while the button also picks its
      // state picture.
      if (m_bDisabled.exchange(disabled) != disabled) RefreshState();
      return result;
    }
    case WM_SETTEXT: {
      const LRESULT result = DefaultProc(msg, wParam, lParam);
      // Read after the default handler has stored the new text.
      CacheText();
      return result;
    }
    case WM_WINDOWPOSCHANGED: {
      const LRESULT result = DefaultProc(msg, wParam, lParam);
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      // Only moves and resizes dirty the frame; visibility goes through ShowControl.
      if (pos && (pos->flags & (SWP_NOMOVE | SWP_NOSIZE)) != (SWP_NOMOVE | SWP_NOSIZE)) InvalidateFrame();
      return result;
    }
    default:
      // Marked unhandled, so SubclassProc passes the message on to DefSubclassProc.
      handled = false;
      return 0;
  }
}

LRESULT CALLBACK CTranslucentWnd::SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                               DWORD_PTR refData) {
  auto* self = reinterpret_cast<CTranslucentWnd*>(refData);
  if (msg == WM_NCDESTROY) {
    // Removes the subclass while the window still exists and leaves Hwnd() null, then lets the
    // default handling finish.
    self->Unbind();
    return ::DefSubclassProc(hwnd, msg, wParam, lParam);
  }
  bool handled = true;
  const LRESULT result = self->OnMessage(msg, wParam, lParam, handled);
  return handled ? result : ::DefSubclassProc(hwnd, msg, wParam, lParam);
}

}  // namespace cv
