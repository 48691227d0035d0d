// Values shared between the user-interface thread and the worker threads.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace cv {

// A string that several threads read and write; every access takes the lock,
// and readers get a copy.
template <typename Str>
class SharedString {
 public:
  SharedString() = default;
  SharedString(const SharedString&) = delete;
  SharedString& operator=(const SharedString&) = delete;

  Str Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
  }
  void Set(Str value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = std::move(value);
  }
  void Append(const Str& tail) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value += tail;
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value.empty();
  }
  void Clear() { Set(Str()); }

 private:
  mutable std::mutex m_mutex;
  Str m_value;
};

using SharedWString = SharedString<std::wstring>;
using SharedNString = SharedString<std::string>;

}  // namespace cv

namespace cv {

// Any value that several threads read and replace; readers get a copy.
template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;
  T Get() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
  }
  void Set(T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = std::move(value);
  }
  // Replaces the value and hands back the one it had.
  T Exchange(T value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_value, value);
    return value;
  }

 private:
  mutable std::mutex m_mutex;
  T m_value{};
};

}  // namespace cv
