#include "workflow/progress.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "workflow/surface.h"
#include "workflow/ui_texts.h"
#include "workflow/worker.h"

namespace cv {

namespace {

// present -= n, never below 0.
void TakeBackPresent(std::atomic<std::uint64_t>& present, std::uint64_t n) {
  std::uint64_t cur = present.load();
  while (!present.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

}  // namespace

std::optional<int> OverallPercent(std::uint64_t total, std::uint64_t present, std::uint64_t needed) {
  if (needed == 0 || total == 0) return std::nullopt;
  const float ratio = static_cast<float>(static_cast<double>(present) / static_cast<double>(total) * 100.0);
  const int pct = static_cast<int>(ratio);
  return pct > 100 ? 100 : pct;
}

int ChunkSpeedKb(std::uint64_t chunk, std::uint32_t elapsedMs) {
  const double bytesPerSecond = static_cast<double>(chunk) * 1000.0 / static_cast<double>(elapsedMs);
  const double kb = bytesPerSecond * 0.0009765625;
  if (std::isfinite(kb) && kb < static_cast<double>(std::numeric_limits<int>::max())) return static_cast<int>(kb);
  return -1;
}

std::wstring SpeedText(int kbPerSecond) {
  if (kbPerSecond < 1) return std::wstring();
  if (kbPerSecond == 1) return kBelowOneKbSpeed;
  return SpeedKbText(kbPerSecond);
}

void ProgressDisplay::ShowPercent() {
  IMainWindowSurface* ui = m_window.load();
  if (ui == nullptr) return;
  const std::optional<int> pct = OverallPercent(m_totals.total.load(), m_totals.present.load(), m_totals.needed.load());
  if (!pct) return;
  ui->SetControlText(kPercentLabel, std::to_wstring(*pct) + L"%");
  if (*pct != m_lastPercent.load()) {
    ui->SetProgressPos(*pct);
    m_lastPercent = *pct;
  }
}

void ProgressDisplay::ShowSpeed(int kbPerSecond) {
  if (IMainWindowSurface* ui = m_window.load()) ui->SetControlText(kStatusLabel, SpeedText(kbPerSecond));
}

void ProgressDisplay::ShowStall() {
  if (IMainWindowSurface* ui = m_window.load()) ui->SetControlText(kStatusLabel, kStalledSpeed);
}

DownloadMeter::DownloadMeter(DownloadTotals& totals, const StopRequest& stop, ProgressDisplay& display,
                             std::function<std::uint32_t()> tick)
    : m_totals(totals), m_ending(stop), m_display(display), m_tick(std::move(tick)) {}

bool DownloadMeter::IsCancelled() const { return m_stop.load() || m_ending.Requested(); }

void DownloadMeter::TransferBegins() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_running;
  m_stallShown = false;
  m_lastData = m_tick();
}

void DownloadMeter::TransferEnded() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_running;
}

void DownloadMeter::DataArrived(std::uint32_t now) {
  m_lastData = now;
  m_stallShown = false;
}

void DownloadMeter::CheckStall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_running <= 0 || m_stallShown || m_ending.Requested()) return;
  const std::uint32_t quiet = m_tick() - m_lastData;  // wraps correctly
  if (quiet < kStallShowMs) return;
  m_stallShown = true;
  m_display.ShowStall();
}

void TransferMeter::BeginFile(std::uint64_t knownSize, std::uint64_t counted) {
  m_fileSize = knownSize;
  m_fileCounted = counted;
  m_fileOnDisk = counted;
}

bool TransferMeter::CountOnDisk(std::uint64_t onDisk) {
  const std::uint64_t count = onDisk < m_fileSize ? onDisk : m_fileSize;
  const std::uint64_t before = m_fileCounted;
  m_fileCounted = count;
  if (count > before) {
    m_download.m_totals.present.fetch_add(count - before);
    return false;
  }
  if (count < before) {
    TakeBackPresent(m_download.m_totals.present, before - count);
    return true;
  }
  return false;
}

void TransferMeter::FileEmptied() {
  std::lock_guard<std::mutex> lock(m_download.m_mutex);
  m_fileOnDisk = 0;
  if (CountOnDisk(0) && m_fileSize != 0) m_download.m_display.ShowPercent();
}

void TransferMeter::OnStart(std::uint64_t, std::uint64_t local) {
  std::lock_guard<std::mutex> lock(m_download.m_mutex);
  m_lastSample = m_download.m_tick();
  m_download.DataArrived(m_lastSample);
  m_fileOnDisk = local;
  if (CountOnDisk(local) && m_fileSize != 0) m_download.m_display.ShowPercent();
}

void TransferMeter::OnProgress(std::uint64_t, std::uint64_t chunk) {
  std::lock_guard<std::mutex> lock(m_download.m_mutex);
  // The chunk's time first: when it arrived, not when it was counted.
  const std::uint32_t now = m_download.m_tick();
  const std::uint32_t elapsed = now - m_lastSample;  // wraps correctly
  m_lastSample = now;
  m_download.DataArrived(now);

  m_fileOnDisk += chunk;
  CountOnDisk(m_fileOnDisk);

  // A speed below 1 KB/s (or one that cannot be measured) changes nothing.
  const int w = ChunkSpeedKb(chunk, elapsed);
  if (w < 1) return;
  m_download.m_display.ShowSpeed(w);
  // A file of unknown size is not part of the total: the bar stays where it was.
  if (m_fileSize == 0) return;
  m_download.m_display.ShowPercent();
}

StallWatch::StallWatch(DownloadMeter& meter)
    : m_meter(meter), m_thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
          if (m_cv.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_stop; })) return;
          lock.unlock();
          m_meter.CheckStall();
          lock.lock();
        }
      }) {}

StallWatch::~StallWatch() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

}  // namespace cv
