// The download's progress, in two parts that never wait for each other. The
// meters, on the transfers' threads, only count: the bytes on disk of each
// file being fetched (into the download's totals), the bytes received, the
// transfers running and when data last arrived. The display, on the
// user-interface thread, reads those counters at its own cadence (a timer of
// the main window) and shows what changed: the overall percentage in the
// percent label and on the bar, the speed over the last second and the stall
// text in the status label. The arithmetic is pure and tested without a
// window.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "download/transfer_observer.h"
#include "transfer/file_observer.h"

namespace cv {

class IMainWindowSurface;
class Session;
class StopToken;

// Milliseconds without data after which running transfers show "速度:0KB/s".
inline constexpr std::uint32_t kStallShowMs = 2000;
// How often the main window refreshes the progress it shows.
inline constexpr std::uint32_t kProgressRefreshMs = 250;
// The span the speed is measured over (at least, once it has been measured so long).
inline constexpr std::uint32_t kSpeedWindowMs = 1000;

// The bytes of the whole download, shared by the check's finish step (which
// sets them), the meters (which count present bytes) and the display.
struct DownloadTotals {
  std::atomic<std::uint64_t> total{0};    // sum of the known sizes
  std::atomic<std::uint64_t> present{0};  // of those, on disk
  std::atomic<std::uint64_t> needed{0};   // of those, to download when the check ended
};

// What the meters publish for the display besides the totals; written by
// every transfer's thread, read by the user-interface thread.
struct TransferActivity {
  std::atomic<std::uint64_t> received{0};   // bytes received by every transfer so far
  std::atomic<std::uint64_t> countings{0};  // changes of the present bytes (a chunk counted, bytes taken back)
  std::atomic<int> running{0};              // transfers between TransferBegins and TransferEnded
  std::atomic<int> waiting{0};              // transfers waiting to try again after a failure
  std::atomic<std::uint32_t> lastData{0};   // tick when data last arrived (or a transfer began)
};

// The overall percentage shown: present of total, in single precision and cut
// to 100; nothing when there is nothing to show (nothing was needed, or the
// total is unknown).
std::optional<int> OverallPercent(std::uint64_t total, std::uint64_t present, std::uint64_t needed);

// The whole number of KB/s of `bytes` received in `elapsedMs`; -1 when it
// cannot be measured (no time passed, or too fast to count).
int SpeedKb(std::uint64_t bytes, std::uint32_t elapsedMs);

// The speed text for a whole number of KB/s, or nothing when the speed shows
// no text (below 1); "速度:<1KB/s" for 1.
std::wstring SpeedText(int kbPerSecond);

// Where the download stands, as far as the display is concerned.
enum class ProgressPhase {
  Idle,         // no download runs (no folder, checking, ready, ending): nothing is shown
  Downloading,  // the download runs: percentage, speed and stall are shown
  Paused,       // parked or about to be: the percentage only (bytes taken back still show)
  Complete,     // the worker's texts hold from now on: nothing is shown
};

// What shows: owned by the session, read and refreshed on the
// user-interface thread only; the meters write its activity counters.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(const DownloadTotals& totals) : m_totals(totals) {}

  // Written by the meters.
  TransferActivity& Activity() { return m_activity; }

  // Shows on `ui` what changed since the last refresh; `now` is the tick
  // count (the meters' clock). Changes only what differs from what it last
  // showed: the percent label and the bar while a download runs or is
  // paused, once something was counted; the speed over the last second
  // (at least 1 KB/s) while transfers run; "速度:0KB/s" once per stall, when
  // transfers run and nothing arrived for kStallShowMs; the retry text when
  // transfers wait to try again and none runs (or those that run stall).
  void Refresh(IMainWindowSurface& ui, std::uint32_t now, ProgressPhase phase);

 private:
  struct Sample {
    std::uint32_t tick;
    std::uint64_t received;
  };
  void RefreshPercent(IMainWindowSurface& ui);
  void RefreshSpeed(IMainWindowSurface& ui, std::uint32_t now, bool retrying);
  void ShowStatus(IMainWindowSurface& ui, const std::wstring& text);

  const DownloadTotals& m_totals;
  TransferActivity m_activity;

  // User-interface thread only.
  std::uint64_t m_seenCountings = 0;
  std::wstring m_percentText;    // the percent label as last set here
  int m_barPos = 0;              // the bar's position as last set here
  std::wstring m_statusText;     // the status label as last set here (forgotten when a phase may own it)
  std::deque<Sample> m_samples;  // received bytes at the refreshes of the last second or so
  bool m_stallShown = false;
  std::uint32_t m_stallData = 0;  // the lastData of the stall shown
};

// Refreshes the session's progress display on its main window (`ui`, on the
// user-interface thread) for the session's current phase.
void RefreshProgress(Session& s, IMainWindowSurface& ui, std::uint32_t now);

// What measures: the meter of the whole download, shared by its transfers
// (one TransferMeter each, possibly on several threads). It publishes the
// transfers' activity for the display and decides nothing: whether a
// transfer stops is the session's transfer stop token's to say.
class DownloadMeter {
 public:
  // `tick` is a millisecond counter (GetTickCount in the product), callable
  // from any transfer's thread. `stop` is what the transfers' meters answer
  // from when the engine asks them whether to stop
  // (TransferObserver::IsCancelled), and whose outer token says whether the
  // program ends (EndNow).
  // `showTakeBack`, when given, shows the display at once and returns when
  // it is shown: a transfer calls it when it takes back bytes it counted,
  // before those bytes leave the disk, so that the percentage never shows
  // more than is on disk (a file restarting from byte 0 is rare; the
  // counting of arriving bytes never waits for the window).
  DownloadMeter(DownloadTotals& totals, const StopToken& stop, ProgressDisplay& display,
                std::function<std::uint32_t()> tick, std::function<void()> showTakeBack = {});

 private:
  friend class TransferMeter;
  void TransferBegins();
  void TransferEnded();
  // `bytes` arrived at some transfer (0: a transfer started).
  void DataArrived(std::uint64_t bytes);
  // The present bytes changed by what a transfer counted.
  void Counted() { m_activity.countings.fetch_add(1); }

  DownloadTotals& m_totals;
  const StopToken& m_stop;
  TransferActivity& m_activity;
  std::function<std::uint32_t()> m_tick;
  std::function<void()> m_showTakeBack;
};

// The observer of one transfer slot: the file it fills, one at a time. Used
// by one thread at a time; several slots may run at once on one download
// meter.
class TransferMeter final : public IFileObserver {
 public:
  explicit TransferMeter(DownloadMeter& download) : m_download(download) {}

  // The file the next transfers fill: its size as the check learned it (0:
  // unknown, and then not part of the total) and the bytes of it that the
  // check counted as present. What counts for the file from then on is what
  // is on disk of it, never more than its size.
  void BeginFile(std::uint64_t knownSize, std::uint64_t counted);
  // The file's partial content is about to go (called before it is deleted
  // or cut): what was counted for it is taken back, and shown.
  void FileEmptied() override;

  // A transfer runs (connecting, waiting, receiving) between these two; only
  // then can a stall be shown.
  void TransferBegins() override { m_download.TransferBegins(); }
  void TransferEnded() override { m_download.TransferEnded(); }
  // Between these two the file waits to be tried again after a failure.
  void RetryWaitBegins() { m_download.m_activity.waiting.fetch_add(1); }
  void RetryWaitEnded() { m_download.m_activity.waiting.fetch_sub(1); }

  // OnStart counts the file's bytes on disk anew (`local`): a transfer that
  // restarts from byte 0 calls it before it cuts the file, and takes back
  // (and shows) what was counted for it.
  void OnStart(std::uint64_t total, std::uint64_t local) override;
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override;
  // Bytes copied into the file from its older copy: present, but no speed.
  void OnCopied(std::uint64_t total, std::uint64_t bytes) override;
  // The transfer stop token: a pause, a failed file, or the program ending.
  bool IsCancelled() override;
  // The program is ending.
  bool EndNow() override;

 private:
  // Counts min(onDisk, file size) for the file in the present bytes.
  void CountOnDisk(std::uint64_t onDisk);

  DownloadMeter& m_download;
  std::uint64_t m_fileSize = 0;     // the current file's size as the check knew it
  std::uint64_t m_fileOnDisk = 0;   // its bytes on disk, as the transfers report them
  std::uint64_t m_fileCounted = 0;  // its share of the present bytes
};

}  // namespace cv
