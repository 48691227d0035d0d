// The download's progress, in two parts: the meter measures (the bytes on
// disk of the file being fetched, the speed of each chunk, a stall) and is the
// transfer's observer and stop flag; the display shows what the meter found
// (the overall percentage on the bar and in the percent label, the speed and
// stall texts in the status label). The arithmetic is pure and tested without
// a window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "download/download_state.h"

namespace cv {

class IMainWindowSurface;
class StopRequest;

// Milliseconds without data after which a running transfer shows "速度:0KB/s".
inline constexpr std::uint32_t kStallShowMs = 2000;

// The bytes of the whole download, shared by the check's finish step (which
// sets them), the meter (which counts present bytes) and the display.
struct DownloadTotals {
  std::atomic<std::uint64_t> total{0};    // sum of the known sizes
  std::atomic<std::uint64_t> present{0};  // of those, on disk
  std::atomic<std::uint64_t> needed{0};   // of those, to download when the check ended
};

// The overall percentage shown: present of total, in single precision and cut
// to 100; nothing when there is nothing to show (nothing was needed, or the
// total is unknown).
std::optional<int> OverallPercent(std::uint64_t total, std::uint64_t present, std::uint64_t needed);

// The whole number of KB/s of a chunk of `chunk` bytes that took `elapsedMs`;
// -1 when it cannot be measured (no time passed, or too fast to count).
int ChunkSpeedKb(std::uint64_t chunk, std::uint32_t elapsedMs);

// The speed text for a whole number of KB/s, or nothing when the chunk shows
// no text (w below 1); "速度:<1KB/s" for 1.
std::wstring SpeedText(int kbPerSecond);

// What shows: the percentage and the texts on the main window.
class ProgressDisplay {
 public:
  ProgressDisplay(const std::atomic<IMainWindowSurface*>& window, const DownloadTotals& totals)
      : m_window(window), m_totals(totals) {}

  // The overall percentage in the percent label, and on the bar when it changed.
  void ShowPercent();
  // The speed of a chunk (at least 1 KB/s).
  void ShowSpeed(int kbPerSecond);
  // "速度:0KB/s": nothing has arrived for a while.
  void ShowStall();

 private:
  const std::atomic<IMainWindowSurface*>& m_window;
  const DownloadTotals& m_totals;
  std::atomic<int> m_lastPercent{0};  // the bar's position
};

// What measures: the meter of the whole download, shared by its transfers
// (one TransferMeter each). It holds the pause request that stops every
// running transfer and the stall state over all of them.
class DownloadMeter {
 public:
  // `tick` is a millisecond counter (GetTickCount in the product). `stop`
  // cancels every transfer when the program is ending.
  DownloadMeter(DownloadTotals& totals, const StopRequest& stop, ProgressDisplay& display,
                std::function<std::uint32_t()> tick);

  // Asks every running transfer to stop after the chunk in hand, and every
  // transfer that starts later to stop at its first chunk, until ClearStop
  // (the press that resumes the download).
  void RequestStop() { m_stop.store(true); }
  void ClearStop() { m_stop.store(false); }
  bool StopRequested() const { return m_stop.load(); }
  // True after a stop request, and when the program is ending.
  bool IsCancelled() const;

  // Shows "速度:0KB/s" once when transfers run and none has received
  // anything for kStallShowMs. Called by StallWatch on its own thread.
  void CheckStall();

 private:
  friend class TransferMeter;
  void TransferBegins();
  void TransferEnded();
  // Data arrived at some transfer.
  void DataArrived(std::uint32_t now);

  DownloadTotals& m_totals;
  const StopRequest& m_ending;
  ProgressDisplay& m_display;
  std::function<std::uint32_t()> m_tick;
  std::atomic<bool> m_stop{false};

  // Written by the transfers, read by the stall watch. The mutex also keeps
  // the speed text of a chunk and the stall text in order: it is held while
  // either is shown.
  std::mutex m_mutex;
  std::uint32_t m_lastData = 0;  // when data last arrived (or a transfer began)
  int m_running = 0;             // transfers between TransferBegins and TransferEnded
  bool m_stallShown = false;
};

// The observer of one transfer slot: the file it fills, one at a time, and
// the speed of its chunks. Used by one thread at a time.
class TransferMeter final : public IDownloadState {
 public:
  explicit TransferMeter(DownloadMeter& download) : m_download(download) {}

  // The file the next transfers fill: its size as the check learned it (0:
  // unknown, and then not part of the total) and the bytes of it that the
  // check counted as present. What counts for the file from then on is what
  // is on disk of it, never more than its size.
  void BeginFile(std::uint64_t knownSize, std::uint64_t counted);
  // The file's partial content is gone: what was counted for it is taken
  // back, and the lower percentage is shown.
  void FileEmptied();

  // A transfer runs (connecting, waiting, receiving) between these two; only
  // then can a stall be shown.
  void TransferBegins() { m_download.TransferBegins(); }
  void TransferEnded() { m_download.TransferEnded(); }

  // OnStart counts the file's bytes on disk anew (`local`): a transfer that
  // restarts from byte 0 takes back what was counted for it.
  void OnStart(std::uint64_t total, std::uint64_t local) override;
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override;
  // The download's stop request, or the program ending.
  bool IsCancelled() override { return m_download.IsCancelled(); }

 private:
  // Counts min(onDisk, file size) for the file in the present bytes; true
  // when that took bytes back.
  bool CountOnDisk(std::uint64_t onDisk);

  DownloadMeter& m_download;
  std::uint32_t m_lastSample = 0;   // the speed meter's previous sample
  std::uint64_t m_fileSize = 0;     // the current file's size as the check knew it
  std::uint64_t m_fileOnDisk = 0;   // its bytes on disk, as the transfers report them
  std::uint64_t m_fileCounted = 0;  // its share of the present bytes
};

// Runs DownloadMeter::CheckStall about every 250 ms on its own thread while
// the download worker may be blocked in a read. Stops and joins in its
// destructor: declare it after the meter it watches.
class StallWatch {
 public:
  explicit StallWatch(DownloadMeter& meter);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch();

 private:
  DownloadMeter& m_meter;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace cv
