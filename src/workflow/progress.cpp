#include "workflow/progress.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "workflow/globals.h"
#include "workflow/surface.h"
#include "workflow/ui_texts.h"

namespace cv {

namespace {

// g_presentBytes -= n, never below 0.
void TakeBackPresent(std::uint64_t n) {
  std::uint64_t cur = g_presentBytes.load();
  while (!g_presentBytes.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

}  // namespace

MyDownloadState::MyDownloadState(std::function<std::uint32_t()> tick) : m_tick(std::move(tick)) {}

void MyDownloadState::BeginFile(std::uint64_t knownSize, std::uint64_t counted) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fileSize = knownSize;
  m_fileCounted = counted;
  m_fileOnDisk = counted;
}

bool MyDownloadState::CountOnDisk(std::uint64_t onDisk) {
  const std::uint64_t count = onDisk < m_fileSize ? onDisk : m_fileSize;
  const std::uint64_t before = m_fileCounted;
  m_fileCounted = count;
  if (count > before) {
    g_presentBytes.fetch_add(count - before);
    return false;
  }
  if (count < before) {
    TakeBackPresent(before - count);
    return true;
  }
  return false;
}

void MyDownloadState::ShowPercent(IMainWindowSurface& ui) {
  if (g_neededBytes.load() == 0) return;
  const std::uint64_t total = g_totalBytes.load();
  if (total == 0) return;
  const std::uint64_t present = g_presentBytes.load();
  const float ratio = static_cast<float>(static_cast<double>(present) / static_cast<double>(total) * 100.0);
  int pct = static_cast<int>(ratio);
  if (pct > 100) pct = 100;
  ui.SetControlText(kPercentLabel, std::to_wstring(pct) + L"%");
  if (pct != g_lastPercent.load()) {
    ui.SetProgressPos(pct);
    g_lastPercent = pct;
  }
}

void MyDownloadState::FileEmptied() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fileOnDisk = 0;
  IMainWindowSurface* ui = g_mainDlg.load();
  if (CountOnDisk(0) && m_fileSize != 0 && ui != nullptr) ShowPercent(*ui);
}

void MyDownloadState::TransferBegins() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = true;
  m_stallShown = false;
  m_lastData = m_tick();
}

void MyDownloadState::TransferEnded() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = false;
}

void MyDownloadState::CheckStall() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_running || m_stallShown || g_stopWorkers.load()) return;
  const std::uint32_t quiet = m_tick() - m_lastData;  // wraps correctly
  if (quiet < kStallShowMs) return;
  IMainWindowSurface* ui = g_mainDlg.load();
  if (ui == nullptr) return;
  m_stallShown = true;
  ui->SetControlText(kStatusLabel, kStalledSpeed);
}

void MyDownloadState::OnStart(std::uint64_t, std::uint64_t local) {
  m_stop.store(false);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lastSample = m_tick();
  m_lastData = m_lastSample;
  m_stallShown = false;
  m_fileOnDisk = local;
  IMainWindowSurface* ui = g_mainDlg.load();
  if (CountOnDisk(local) && m_fileSize != 0 && ui != nullptr) ShowPercent(*ui);
}

bool MyDownloadState::IsCancelled() { return m_stop.load() || g_stopWorkers.load(); }

std::wstring SpeedText(int kbPerSecond) {
  if (kbPerSecond < 1) return std::wstring();
  if (kbPerSecond == 1) return kBelowOneKbSpeed;
  return SpeedKbText(kbPerSecond);
}

void MyDownloadState::OnProgress(std::uint64_t, std::uint64_t chunk) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The chunk's time first: when it arrived, not when it was counted.
  const std::uint32_t now = m_tick();
  const std::uint32_t elapsed = now - m_lastSample;  // wraps correctly
  m_lastSample = now;
  m_lastData = now;
  m_stallShown = false;

  m_fileOnDisk += chunk;
  CountOnDisk(m_fileOnDisk);

  const double bytesPerSecond = static_cast<double>(chunk) * 1000.0 / static_cast<double>(elapsed);
  const double kb = bytesPerSecond * 0.0009765625;
  int w = -1;
  if (std::isfinite(kb) && kb < static_cast<double>(std::numeric_limits<int>::max())) w = static_cast<int>(kb);
  // A speed below 1 KB/s (or one that cannot be measured) changes nothing.
  if (w < 1) return;

  IMainWindowSurface& ui = *g_mainDlg.load();
  ui.SetControlText(kStatusLabel, SpeedText(w));
  // A file of unknown size is not part of the total: the bar stays where it was.
  if (m_fileSize == 0) return;
  ShowPercent(ui);
}

StallWatch::StallWatch(MyDownloadState& observer)
    : m_observer(observer), m_thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
          if (m_cv.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_stop; })) return;
          lock.unlock();
          m_observer.CheckStall();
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
