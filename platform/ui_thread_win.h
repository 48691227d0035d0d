// Runs work on the user-interface thread, synchronously.
//
// Created on the UI thread (it owns a message-only window there). Invoke()
// from another thread sends the work to that window and returns when it has
// run, so the calls of one thread take effect in the order they were made.
// On the UI thread itself the work runs at once.
#pragma once

#include <windows.h>

#include <functional>

#include "platform/win_handle.h"

namespace cv {

class UiThreadInvoker {
 public:
  UiThreadInvoker();
  ~UiThreadInvoker();
  UiThreadInvoker(const UiThreadInvoker&) = delete;
  UiThreadInvoker& operator=(const UiThreadInvoker&) = delete;

  void Invoke(const std::function<void()>& work) const;
  bool OnUiThread() const { return ::GetCurrentThreadId() == m_threadId; }
  DWORD ThreadId() const { return m_threadId; }

 private:
  DWORD m_threadId;
  UniqueWindow m_window;
};

}  // namespace cv
