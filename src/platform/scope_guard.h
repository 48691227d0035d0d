// Runs a function when the scope that holds it ends, however it ends (a
// return, an exception): for the one-off clean-ups of a function, where a
// class of their own would say less. The function must not throw.
#pragma once

#include <utility>

namespace cv {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F onExit) : m_onExit(std::move(onExit)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { m_onExit(); }

 private:
  F m_onExit;
};

}  // namespace cv
