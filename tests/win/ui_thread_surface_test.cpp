// A worker's surface calls are carried out on the UI thread, in the order
// they were made, and each returns only after it has taken effect.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_thread_surface_win.h"
#include "workflow/worker.h"

namespace cv {
namespace {

class RecordingSurface final : public IMainWindowSurface {
 public:
  struct Call {
    std::wstring what;
    DWORD thread;
  };
  std::vector<Call> calls;  // touched on the UI thread only

  void SetControlText(int id, const std::wstring& text) override { Add(L"text " + std::to_wstring(id) + L" " + text); }
  void EnableControl(int id, bool e) override { Add(L"enable " + std::to_wstring(id) + (e ? L" 1" : L" 0")); }
  void ShowControl(int id, bool s) override { Add(L"show " + std::to_wstring(id) + (s ? L" 1" : L" 0")); }
  void SetStartPictures(const StateImageIds& ids) override { Add(L"pictures " + std::to_wstring(ids.normal)); }
  void SetProgressPos(int pos) override { Add(L"pos " + std::to_wstring(pos)); }
  void HideMainWindow(bool) override { Add(L"hide"); }
  int ShowMessage(const std::wstring&, const std::optional<std::wstring>&, BoxOwner, unsigned) override {
    return kIdOk;
  }
  void RunOnUiThread(const std::function<void()>& work) override { work(); }
  void Add(std::wstring w) { calls.push_back({std::move(w), ::GetCurrentThreadId()}); }
};

TEST(UiThreadSurface, WorkerCallsRunOnTheUiThreadInOrderAndSynchronously) {
  UiThreadInvoker invoker;  // this thread is the UI thread
  RecordingSurface inner;
  UiThreadSurface surface(invoker, inner, [] { return false; });

  std::atomic<bool> done{false};
  std::atomic<bool> outOfStep{false};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      const size_t before = inner.calls.size();
      surface.SetControlText(kStatusLabel, std::to_wstring(i));
      // The call has been carried out by the time it returns.
      if (inner.calls.size() != before + 1) outOfStep = true;
      surface.SetProgressPos(i);
    }
    surface.RunOnUiThread([&] { inner.Add(L"start"); });
    done = true;
    ::PostThreadMessageW(invoker.ThreadId(), WM_NULL, 0, 0);
  });

  // The UI thread's message loop, bounded.
  const DWORD start = ::GetTickCount();
  MSG msg;
  while (!done && ::GetTickCount() - start < 20000) {
    if (::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT) == WAIT_OBJECT_0) {
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    }
  }
  worker.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(outOfStep);

  ASSERT_EQ(inner.calls.size(), 101u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(inner.calls[2 * i].what, L"text " + std::to_wstring(kStatusLabel) + L" " + std::to_wstring(i));
    EXPECT_EQ(inner.calls[2 * i + 1].what, L"pos " + std::to_wstring(i));
  }
  EXPECT_EQ(inner.calls.back().what, L"start");
  for (const auto& c : inner.calls) EXPECT_EQ(c.thread, invoker.ThreadId());
}

TEST(UiThreadSurface, CallsOnTheUiThreadRunAtOnce) {
  UiThreadInvoker invoker;
  RecordingSurface inner;
  UiThreadSurface surface(invoker, inner, [] { return false; });
  surface.ShowControl(kStartButton, false);
  surface.SetStartPictures(kPausePictures);
  ASSERT_EQ(inner.calls.size(), 2u);
  EXPECT_EQ(inner.calls[1].what, L"pictures 148");
}

// The program is ending and the UI thread no longer runs its message loop
// (it waits for the workers): a worker waiting for it is let go at once, its
// call never runs, and the worker ends there. The UI thread's own calls still run.
TEST(UiThreadSurface, AnEndingProgramLetsWaitingWorkersGoWithoutRunningTheirCalls) {
  UiThreadInvoker invoker;
  RecordingSurface inner;
  std::atomic<bool> ending{false};
  UiThreadSurface surface(invoker, inner, [&] { return ending.load(); });

  std::atomic<bool> returned{false};
  WorkerGroup workers;
  Worker::Start(workers, [&] {
    surface.SetControlText(kStatusLabel, L"late");
    returned = true;
  });
  ::Sleep(200);  // the call is (most likely) queued by now; either way it must not run
  ending = true;
  EXPECT_TRUE(workers.WaitForAllFor(10000));
  EXPECT_FALSE(returned);

  surface.HideMainWindow(true);
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  ASSERT_EQ(inner.calls.size(), 1u);
  EXPECT_EQ(inner.calls[0].what, L"hide");
}

}  // namespace
}  // namespace cv
