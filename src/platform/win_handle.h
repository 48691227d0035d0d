// RAII owners for Win32 handles (in place of the framework's wrappers).
#pragma once

#include <windows.h>

#include <utility>

namespace cv {

// Owns a handle and closes it with Traits::Close unless it is Traits::Invalid().
template <typename Traits>
class UniqueHandle {
 public:
  using H = typename Traits::Handle;
  // An empty owner holds Traits::Invalid(), so it closes nothing when destroyed.
  UniqueHandle() = default;
  explicit UniqueHandle(H h) : m_h(h) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  // The source is left empty, so only one owner ever closes the handle.
  UniqueHandle(UniqueHandle&& o) noexcept : m_h(std::exchange(o.m_h, Traits::Invalid())) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      m_h = std::exchange(o.m_h, Traits::Invalid());
    }
    return *this;
  }
  H Get() const { return m_h; }
  H Release() { return std::exchange(m_h, Traits::Invalid()); }
  // The handle held before is closed first, then the new one is taken.
  void Reset(H h = Traits::Invalid()) {
    if (m_h != Traits::Invalid()) Traits::Close(m_h);
    m_h = h;
  }
  explicit operator bool() const { return m_h != Traits::Invalid(); }

 private:
  H m_h = Traits::Invalid();
};

// Makes traits from a plain close function, with null as the empty value.
template <typename T, void (*CloseFn)(T)>
struct NullInvalid {
  using Handle = T;
  static T Invalid() { return nullptr; }
  static void Close(T h) { CloseFn(h); }
};

// Each wrapper gives a Win32 call the void(T) signature that CloseFn needs.
inline void CloseKernelHandle(HANDLE h) { ::CloseHandle(h); }
inline void CloseRegKey(HKEY h) { ::RegCloseKey(h); }
inline void DestroyWindowHandle(HWND h) { ::DestroyWindow(h); }
inline void CloseGdiObject(HGDIOBJ h) { ::DeleteObject(h); }
inline void CloseMemoryDc(HDC h) { ::DeleteDC(h); }

// For file handles only INVALID_HANDLE_VALUE counts as empty, since CreateFileW reports failure
// that way; a null handle counts as held.
struct FileHandleTraits {
  using Handle = HANDLE;
  static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};

using UniqueKernelHandle = UniqueHandle<NullInvalid<HANDLE, CloseKernelHandle>>;
using UniqueFileHandle = UniqueHandle<FileHandleTraits>;
using UniqueRegKey = UniqueHandle<NullInvalid<HKEY, CloseRegKey>>;
using UniqueWindow = UniqueHandle<NullInvalid<HWND, DestroyWindowHandle>>;
using UniqueGdiObject = UniqueHandle<NullInvalid<HGDIOBJ, CloseGdiObject>>;
using UniqueMemoryDc = UniqueHandle<NullInvalid<HDC, CloseMemoryDc>>;

// A window DC, released to its window.
class WindowDc {
 public:
  // GetDC may give null; the destructor then releases nothing.
  explicit WindowDc(HWND hwnd) : m_hwnd(hwnd), m_dc(::GetDC(hwnd)) {}
  ~WindowDc() {
    if (m_dc) ::ReleaseDC(m_hwnd, m_dc);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HDC Get() const { return m_dc; }

 private:
  // Kept because ReleaseDC needs the window that the DC came from.
  HWND m_hwnd;
  HDC m_dc;
};

}  // namespace cv
