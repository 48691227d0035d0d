// The main window surface for workers: every call is carried out on the
// user-interface thread while the calling thread waits (message boxes are
// shown on the calling thread and block only it).
//
// Threads. Workers may call every operation; so may the UI thread, where the
// calls run at once. Once the program is ending (`ending` answers true: the
// close command has requested the workers to stop), a worker's call no longer reaches the
// window and no longer waits for the UI thread: a call still queued is
// dropped, and the worker's call, like any call it makes from then on, ends
// that worker (WorkerStopped, as at its next step). The UI thread's own calls
// still run, so that the ending program can hide its windows.
//
// Lifetime. The surface, its invoker and the window behind it must outlive
// every worker that holds the surface. The main dialog guarantees it by never
// destroying them while workers may run: every way out of its modal loop
// ends the process through the close command's steps first.
#pragma once

#include <functional>
#include <utility>

#include "workflow/surface.h"
#include "workflow/worker.h"
#include "platform/ui_thread_win.h"

namespace cv {

class UiThreadSurface final : public IMainWindowSurface {
 public:
  // `inner` does the work on the UI thread; `invoker` was made on that thread;
  // `ending` answers whether the program is ending (the session's stop request).
  UiThreadSurface(const UiThreadInvoker& invoker, IMainWindowSurface& inner, std::function<bool()> ending)
      : m_invoker(invoker), m_inner(inner), m_ending(std::move(ending)) {}

  void SetControlText(int id, const std::wstring& text) override {
    Run([&] { m_inner.SetControlText(id, text); });
  }
  void EnableControl(int id, bool enable) override {
    Run([&] { m_inner.EnableControl(id, enable); });
  }
  void ShowControl(int id, bool show) override {
    Run([&] { m_inner.ShowControl(id, show); });
  }
  void SetStartPictures(const StateImageIds& ids) override {
    Run([&] { m_inner.SetStartPictures(ids); });
  }
  void SetProgressPos(int pos) override {
    Run([&] { m_inner.SetProgressPos(pos); });
  }
  void HideMainWindow(bool alsoCompanion) override {
    Run([&] { m_inner.HideMainWindow(alsoCompanion); });
  }
  int ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption, BoxOwner owner,
                  unsigned buttons) override {
    StopIfEnding();
    return m_inner.ShowMessage(text, caption, owner, buttons);
  }
  void RunOnUiThread(const std::function<void()>& work) override {
    Run([&] { m_inner.RunOnUiThread(work); });
  }

 private:
  void Run(const std::function<void()>& work) {
    StopIfEnding();
    if (!m_invoker.Invoke(work, m_ending)) StopIfEnding();
  }
  // On a worker of an ending program: ends that worker here.
  void StopIfEnding() {
    if (!m_invoker.OnUiThread() && m_ending()) throw WorkerStopped{};
  }

  const UiThreadInvoker& m_invoker;
  IMainWindowSurface& m_inner;
  std::function<bool()> m_ending;
};

}  // namespace cv
