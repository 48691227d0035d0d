// The main window surface for workers: every call is carried out on the
// user-interface thread while the calling thread waits (message boxes are
// shown on the calling thread and block only it).
#pragma once

#include "workflow/surface.h"
#include "platform/ui_thread_win.h"

namespace cv {

class UiThreadSurface final : public IMainWindowSurface {
 public:
  // `inner` does the work on the UI thread; `invoker` was made on that thread.
  UiThreadSurface(const UiThreadInvoker& invoker, IMainWindowSurface& inner)
      : m_invoker(invoker), m_inner(inner) {}

  void SetControlText(int id, const std::wstring& text) override {
    m_invoker.Invoke([&] { m_inner.SetControlText(id, text); });
  }
  void EnableControl(int id, bool enable) override {
    m_invoker.Invoke([&] { m_inner.EnableControl(id, enable); });
  }
  void ShowControl(int id, bool show) override {
    m_invoker.Invoke([&] { m_inner.ShowControl(id, show); });
  }
  void SetStartPictures(const StateImageIds& ids) override {
    m_invoker.Invoke([&] { m_inner.SetStartPictures(ids); });
  }
  void SetProgressPos(int pos) override {
    m_invoker.Invoke([&] { m_inner.SetProgressPos(pos); });
  }
  void HideMainWindow(bool alsoCompanion) override {
    m_invoker.Invoke([&] { m_inner.HideMainWindow(alsoCompanion); });
  }
  int ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption, BoxOwner owner,
                  unsigned buttons) override {
    return m_inner.ShowMessage(text, caption, owner, buttons);
  }
  void RunStartCommand() override {
    m_invoker.Invoke([&] { m_inner.RunStartCommand(); });
  }

 private:
  const UiThreadInvoker& m_invoker;
  IMainWindowSurface& m_inner;
};

}  // namespace cv
