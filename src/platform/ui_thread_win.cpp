/*
 * Carries work from other threads to the thread that made the invoker. Invoke puts the address of
 * an Item held on its own stack into the shared Queue, posts kInvokeMessage to the message-only
 * window and waits on Queue::done. WindowProc finds the invoker through the window's user data and
 * calls RunQueued, which takes items one at a time, runs each with the mutex released and marks it
 * Done. An item's state is read and written only under the queue mutex, and it decides whether a
 * waiting caller may still take its item back.
 */
#include "platform/ui_thread_win.h"

#include <algorithm>
#include <chrono>
#include "platform/sync.h"

namespace cv {

// Held on the stack of the caller in Invoke, with only its address in the queue, so it must leave
// the queue or reach Done before Invoke returns.
struct UiThreadInvoker::Item {
  enum class State { Queued, Running, Done };
  const std::function<void()>* work;
  State state = State::Queued;
};

namespace {

constexpr UINT kInvokeMessage = WM_APP + 0x2A0;
constexpr wchar_t kClassName[] = L"CvUiThreadInvoker";
// How often a waiting caller asks whether to give up.
constexpr auto kGiveUpPoll = std::chrono::milliseconds(20);

}  // namespace

LRESULT CALLBACK UiThreadInvoker::WindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kInvokeMessage) {
    // The destructor sets the user data back to zero, so a message handled after that runs
    // nothing.
    if (auto* self = reinterpret_cast<const UiThreadInvoker*>(::GetWindowLongPtrW(h, GWLP_USERDATA)))
      self->RunQueued();
    return 1;
  }
  return ::DefWindowProcW(h, m, w, l);
}

namespace {

// Registers the class once per process; if that fails, CreateWindowExW fails too, m_window stays
// empty and Invoke then runs all work on the calling thread.
void RegisterInvokerClass(WNDPROC proc) {
  static const bool registered = [proc] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return ::RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
}

}  // namespace

UiThreadInvoker::UiThreadInvoker() : m_threadId(::GetCurrentThreadId()), m_queue(std::make_unique<Queue>()) {
  RegisterInvokerClass(&UiThreadInvoker::WindowProc);
  m_window.Reset(::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr));
  if (m_window) ::SetWindowLongPtrW(m_window.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

UiThreadInvoker::~UiThreadInvoker() {
  if (m_window) ::SetWindowLongPtrW(m_window.Get(), GWLP_USERDATA, 0);
}

void UiThreadInvoker::RunQueued() const {
  Queue& q = *m_queue;
  for (;;) {
    Item* item = nullptr;
    {
      std::lock_guard<Mutex> lock(q.mutex);
      // One message empties the whole queue, including items queued after it was posted, so a
      // later message may find nothing and return.
      if (q.items.empty()) return;
      item = q.items.front();
      q.items.pop_front();
      item->state = Item::State::Running;
    }
    // Marks the item done even if the work ends by an exception.
    struct Finish {
      Queue& q;
      Item* item;
      ~Finish() {
        std::lock_guard<Mutex> lock(q.mutex);
        item->state = Item::State::Done;
        // Every waiter wakes, because each one waits for its own item.
        q.done.notify_all();
      }
    } finish{q, item};
    (*item->work)();
  }
}

bool UiThreadInvoker::Invoke(const std::function<void()>& work, const std::function<bool()>& giveUp) const {
  if (OnUiThread() || !m_window) {
    // Without its window nothing can carry the work over: it runs here.
    work();
    return true;
  }
  Queue& q = *m_queue;
  Item item{&work};
  std::unique_lock<Mutex> lock(q.mutex);
  q.items.push_back(&item);
  lock.unlock();
  // The post is made unlocked, so the UI thread may take the item before the lock is held again;
  // the state is read only after that.
  const bool posted = ::PostMessageW(m_window.Get(), kInvokeMessage, 0, 0) != FALSE;
  lock.lock();
  // Used only while the item is still Queued, which holding the lock keeps true until it is
  // removed.
  auto drop = [&] {
    q.items.erase(std::remove(q.items.begin(), q.items.end(), &item), q.items.end());
    return false;
  };
  // A message posted for an earlier item may still carry this one over.
  if (!posted && item.state == Item::State::Queued) return drop();
  while (item.state != Item::State::Done) {
    if (!giveUp) {
      q.done.wait(lock);
      continue;
    }
    // giveUp is asked only while the item is Queued; once it is Running, the loop keeps waiting in
    // 20 ms steps until it is Done.
    if (item.state == Item::State::Queued && giveUp()) return drop();
    q.done.wait_for(lock, kGiveUpPoll);
  }
  return true;
}

}  // namespace cv
