// The observers a patch update's threads call (delta_update.cpp and its
// parts): the caller's, shared so that its calls never overlap, and one that
// forwards the stop requests alone.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "download/transfer_observer.h"
#include "patch/delta_update.h"
#include "platform/sync.h"

namespace cv {

// Forwards the stop requests alone: the map's bytes are not the file's.
class StopOnly final : public TransferObserver {
 public:
  explicit StopOnly(TransferObserver& inner) : m_inner(inner) {}
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t, std::uint64_t) override {}
  bool IsCancelled() override { return m_inner.IsCancelled(); }

 private:
  TransferObserver& m_inner;
};

// The observer of the update's threads: its calls never overlap, and
// whatever ended the update first stops the others.
class SharedObserver final : public TransferObserver {
 public:
  explicit SharedObserver(TransferObserver& inner) : m_inner(inner) {}
  void OnStart(std::uint64_t total, std::uint64_t present) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnStart(total, present);
  }
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnProgress(total, chunk);
  }
  void OnCopied(std::uint64_t total, std::uint64_t bytes) override {
    std::lock_guard<Mutex> lock(m_mutex);
    m_inner.OnCopied(total, bytes);
  }
  bool IsCancelled() override {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_ended.has_value() || m_inner.IsCancelled();
  }
  // Keeps the first end.
  void End(const DeltaReport& report) {
    std::lock_guard<Mutex> lock(m_mutex);
    if (!m_ended) m_ended = report;
  }
  std::optional<DeltaReport> Ended() {
    std::lock_guard<Mutex> lock(m_mutex);
    return m_ended;
  }

 private:
  Mutex m_mutex;
  TransferObserver& m_inner;
  std::optional<DeltaReport> m_ended;  // guarded by m_mutex
};

}  // namespace cv
