// Owner of one COM interface pointer, for the code that talks to COM (WMI in
// the probe, the hosted browser control).
#pragma once

#include <utility>

namespace cv {

// Owner of one COM interface pointer: releases it when it goes out of scope.
template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  // Takes over a reference the caller holds.
  explicit ComPtr(T* p) noexcept : m_p(p) {}
  ~ComPtr() { Reset(); }

  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.m_p, nullptr));
    return *this;
  }

  T* Get() const noexcept { return m_p; }
  T* operator->() const noexcept { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }

  // For out-parameters: drops what is held and hands out the slot.
  T** Put() noexcept {
    Reset();
    return &m_p;
  }
  void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

  // Holds `p` (whose reference the caller hands over) and releases the old one.
  void Reset(T* p = nullptr) noexcept {
    if (T* old = std::exchange(m_p, p)) old->Release();
  }
  // Holds `p` with a reference of its own.
  void Assign(T* p) noexcept {
    if (p) p->AddRef();
    Reset(p);
  }

 private:
  T* m_p = nullptr;
};

}  // namespace cv
