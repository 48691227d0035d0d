/*
 * Carries a callable to the UI thread through a message-only window. Invoke sends a private
 * message whose lParam points at the caller's std::function, and the window procedure runs it.
 */
#include "platform/ui_thread_win.h"

namespace cv {
namespace {

constexpr UINT kInvokeMessage = WM_APP + 0x2A0;
constexpr wchar_t kClassName[] = L"CvUiThreadInvoker";

LRESULT CALLBACK InvokerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kInvokeMessage) {
    (*reinterpret_cast<const std::function<void()>*>(l))();
    return 1;
  }
  return ::DefWindowProcW(h, m, w, l);
}

void RegisterInvokerClass() {
  // The class is registered once per process, at the first construction.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &InvokerProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return ::RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

}  // namespace

UiThreadInvoker::UiThreadInvoker() : m_threadId(::GetCurrentThreadId()) {
  RegisterInvokerClass();
  m_window.Reset(::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr));
}

UiThreadInvoker::~UiThreadInvoker() = default;

void UiThreadInvoker::Invoke(const std::function<void()>& work) const {
  // If the window could not be made, the work runs on the calling thread.
  if (OnUiThread() || !m_window) {
    work();
    return;
  }
  ::SendMessageW(m_window.Get(), kInvokeMessage, 0, reinterpret_cast<LPARAM>(&work));
}

}  // namespace cv
