// The download's observer: speed and overall percentage in the main window,
// and the stop flag through which the start command pauses a transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "download/download_state.h"

namespace cv {

class MyDownloadState final : public IDownloadState {
 public:
  // `tick` is a millisecond counter (GetTickCount in the product).
  explicit MyDownloadState(std::function<std::uint32_t()> tick);

  void OnStart(std::uint64_t total, std::uint64_t local) override;
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override;
  // True after a stop request, and when the program is ending.
  bool IsCancelled() override;

  // Asks the running transfer to stop after the chunk in hand.
  void RequestStop() { m_stop.store(true); }

 private:
  std::function<std::uint32_t()> m_tick;
  std::uint32_t m_lastSample = 0;  // download worker only
  std::atomic<bool> m_stop{false};
};

// The speed text for a whole number of KB/s, or nothing when the chunk shows
// no text (w below 1); "速度:<1KB/s" for 1.
std::wstring SpeedText(int kbPerSecond);

}  // namespace cv
