// Values shared between the user-interface thread and the worker threads.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include "platform/sync.h"

namespace cv {

// Any value that several threads read and replace; every access takes the
// lock, and readers get a copy.
template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  T Get() const {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_value;
  }
  void Set(T value) {
    std::lock_guard<Mutex> lock(m_mutex);
    m_value = std::move(value);
  }
  // Replaces the value and hands back the one it had.
  T Exchange(T value) {
    std::lock_guard<Mutex> lock(m_mutex);
    std::swap(m_value, value);
    return value;
  }
  // Changes the value in place under the lock (appending to a string, say).
  template <typename F>
  void Update(F change) {
    std::lock_guard<Mutex> lock(m_mutex);
    change(m_value);
  }
  void Clear() { Set(T{}); }

 private:
  mutable Mutex m_mutex;
  T m_value{};
};

using SharedWString = SharedValue<std::wstring>;
using SharedNString = SharedValue<std::string>;

}  // namespace cv
