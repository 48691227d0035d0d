// Runs work on the user-interface thread, synchronously.
//
// Created on the UI thread (it owns a message-only window there) and
// destroyed there after the last call from another thread has returned.
//
// Invoke() from another thread queues the work, posts a message to that
// window and waits until the UI thread has run it, so the calls of one thread
// take effect in the order they were made. On the UI thread itself the work
// runs at once.
//
// A waiting caller may give up: while its work is still queued, Invoke()
// asks `giveUp` every few milliseconds; once it answers true the work is
// taken out of the queue unrun and Invoke() returns false. Work that the UI
// thread has begun is always waited for. So a worker never stays blocked on a
// UI thread that no longer runs its message loop (the program is ending and
// the UI thread is waiting for the workers), and no queued work outlives the
// caller whose stack holds it.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/win_handle.h"
#include "platform/sync.h"

namespace cv {

class UiThreadInvoker {
 public:
  UiThreadInvoker();
  ~UiThreadInvoker();
  UiThreadInvoker(const UiThreadInvoker&) = delete;
  UiThreadInvoker& operator=(const UiThreadInvoker&) = delete;

  // True when `work` has run; false when the caller gave up before the UI
  // thread took it (it has not run and never will).
  bool Invoke(const std::function<void()>& work, const std::function<bool()>& giveUp = {}) const;
  bool OnUiThread() const { return ::GetCurrentThreadId() == m_threadId; }
  DWORD ThreadId() const { return m_threadId; }

 private:
  struct Item;
  struct Queue {
    Mutex mutex;
    ConditionVariable done;
    std::deque<Item*> items;
  };
  static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
  // On the UI thread: runs every queued item.
  void RunQueued() const;

  DWORD m_threadId;
  std::unique_ptr<Queue> m_queue;
  UniqueWindow m_window;
};

}  // namespace cv
