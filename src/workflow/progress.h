// The download's observer: speed and overall percentage in the main window,
// and the stop flag through which the start command pauses a transfer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "download/download_state.h"

namespace cv {

class IMainWindowSurface;

// Milliseconds without data after which a running transfer shows "速度:0KB/s".
inline constexpr std::uint32_t kStallShowMs = 2000;

class MyDownloadState final : public IDownloadState {
 public:
  // `tick` is a millisecond counter (GetTickCount in the product).
  explicit MyDownloadState(std::function<std::uint32_t()> tick);

  // The file the next transfers fill: its size as the check learned it (0:
  // unknown, and then not part of g_totalBytes) and the bytes of it that the
  // check counted in g_presentBytes. What counts for the file from then on is
  // what is on disk of it, never more than its size.
  void BeginFile(std::uint64_t knownSize, std::uint64_t counted);
  // The file's partial content is gone: what was counted for it is taken
  // back, and the lower percentage is shown.
  void FileEmptied();

  // A transfer runs (connecting, waiting, receiving) between these two; only
  // then can a stall be shown.
  void TransferBegins();
  void TransferEnded();
  // Shows "速度:0KB/s" once when the running transfer has received nothing
  // for kStallShowMs. Called by StallWatch on its own thread.
  void CheckStall();

  // OnStart counts the file's bytes on disk anew (`local`): a transfer that
  // restarts from byte 0 takes back what was counted for it.
  void OnStart(std::uint64_t total, std::uint64_t local) override;
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override;
  // True after a stop request, and when the program is ending.
  bool IsCancelled() override;

  // Asks the running transfer to stop after the chunk in hand.
  void RequestStop() { m_stop.store(true); }

 private:
  // Counts min(onDisk, file size) for the file in g_presentBytes; true when
  // that took bytes back.
  bool CountOnDisk(std::uint64_t onDisk);
  // The overall percentage in the percent label and on the bar.
  void ShowPercent(IMainWindowSurface& ui);

  std::function<std::uint32_t()> m_tick;
  std::atomic<bool> m_stop{false};

  // Written by the download worker, read by the stall watch. The mutex also
  // keeps the speed text of a chunk and the stall text in order: it is held
  // while either is written.
  std::mutex m_mutex;
  std::uint32_t m_lastSample = 0;  // the speed meter's previous sample
  std::uint32_t m_lastData = 0;    // when data last arrived (or the transfer began)
  bool m_running = false;          // between TransferBegins and TransferEnded
  bool m_stallShown = false;
  std::uint64_t m_fileSize = 0;     // the current file's size as the check knew it
  std::uint64_t m_fileOnDisk = 0;   // its bytes on disk, as the transfers report them
  std::uint64_t m_fileCounted = 0;  // its share of g_presentBytes
};

// Runs MyDownloadState::CheckStall about every 250 ms on its own thread while
// the download worker may be blocked in a read. Stops and joins in its
// destructor: declare it after the observer it watches.
class StallWatch {
 public:
  explicit StallWatch(MyDownloadState& observer);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch();

 private:
  MyDownloadState& m_observer;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
};

// The speed text for a whole number of KB/s, or nothing when the chunk shows
// no text (w below 1); "速度:<1KB/s" for 1.
std::wstring SpeedText(int kbPerSecond);

}  // namespace cv
