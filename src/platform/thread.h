// The owner of one thread of the program: made, started when its maker is
// ready, and joined. Every thread the program makes belongs to one of these
// (or to a ThreadPool, whose threads are its own), so that nothing runs on
// after what it uses is gone.
//
// Starting. Start runs the body at once. Prepare makes the thread with its
// body waiting for Go(): the maker then does what must come before the body
// (log a letter, publish the handle) knowing that the thread exists. A
// prepared thread joined without Go() ends without running its body.
//
// Ending. Join(), the destructor and a move onto the owner wait for the body
// to return; a body ends when what it waits on tells it to (a stop token, a
// queue's end), never by being cut off. The one exception is LetGo(), for a
// thread that may be stuck in a blocking platform call that no time-out of
// ours can cut (a WinINet call; a worker still inside one when the program
// closes): the owner goes on without it and the thread ends by itself after
// the call, or with the process. Whatever such a body uses it must hold by
// shared ownership, or it must be something that lives to the process's end.
//
// Threads. The owner is used by one thread at a time (moved between threads
// like any value); Go, Join and LetGo are its calls, never the body's own:
// a thread cannot join itself.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace cv {

class Thread {
 public:
  using Body = std::function<void()>;

  // No thread.
  Thread() = default;
  // A thread that runs `body` at once. Throws std::system_error when no
  // thread can be made, as std::thread does.
  static Thread Start(Body body);
  // A thread whose body waits for Go(). Throws as Start does.
  static Thread Prepare(Body body);

  Thread(Thread&& other) noexcept = default;
  // Joins the thread held before.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  // Lets a prepared body run; no effect on a started one.
  void Go();
  // Waits until the body has returned (a prepared one that never went does
  // not run); afterwards the owner holds no thread.
  void Join();
  // Lets the thread go on alone, see Ending above; afterwards the owner holds
  // no thread.
  void LetGo();
  // The owner holds a thread (made, not yet joined or let go).
  explicit operator bool() const { return m_thread.joinable(); }

 private:
  struct Gate;
  Thread(std::thread thread, std::shared_ptr<Gate> gate) : m_thread(std::move(thread)), m_gate(std::move(gate)) {}
  // Opens a prepared thread's gate: to run its body, or to end without it.
  void Open(bool run);

  std::thread m_thread;
  std::shared_ptr<Gate> m_gate;  // a prepared thread's until it is opened
};

}  // namespace cv
