/*
 * Reports transfer progress: each chunk adds to the shared present-byte count, the time since the
 * previous chunk gives a KB/s speed for the status label, and the share of the total sets the
 * percent label and bar. OnStart must run first to clear the stop flag and start the first
 * interval.
 */
#include "workflow/progress.h"

#include <cmath>
#include <limits>

#include "workflow/globals.h"
#include "workflow/surface.h"

namespace cv {

MyDownloadState::MyDownloadState(std::function<std::uint32_t()> tick) : m_tick(std::move(tick)) {}

void MyDownloadState::OnStart(std::uint64_t, std::uint64_t) {
  m_stop.store(false);
  m_lastSample = m_tick();
}

bool MyDownloadState::IsCancelled() { return m_stop.load() || g_stopWorkers.load(); }

std::wstring SpeedText(int kbPerSecond) {
  if (kbPerSecond < 1) return std::wstring();
  if (kbPerSecond == 1) return L"速度:<1KB/s";
  return L"速度:" + std::to_wstring(kbPerSecond) + L"KB/s";
}

void MyDownloadState::OnProgress(std::uint64_t, std::uint64_t chunk) {
  const std::uint64_t present = g_presentBytes.fetch_add(chunk) + chunk;

  const std::uint32_t now = m_tick();
  const std::uint32_t elapsed = now - m_lastSample;  // wraps correctly
  m_lastSample = now;
  // A zero interval gives infinity, or NaN for an empty chunk, which the finiteness check leaves
  // as w = -1.
  const double bytesPerSecond = static_cast<double>(chunk) * 1000.0 / static_cast<double>(elapsed);
  // Multiplies by 1/1024: 65536 bytes in 500 ms is 131072 B/s, 128 KB/s, shown as 速度:128KB/s.
  const double kb = bytesPerSecond * 0.0009765625;
  int w = -1;
  if (std::isfinite(kb) && kb < static_cast<double>(std::numeric_limits<int>::max())) w = static_cast<int>(kb);
  // A speed below 1 KB/s (or one that cannot be measured) changes nothing.
  if (w < 1) return;

  IMainWindowSurface& ui = *g_mainDlg.load();
  ui.SetControlText(kStatusLabel, SpeedText(w));

  if (g_neededBytes.load() == 0) return;
  const std::uint64_t total = g_totalBytes.load();
  if (total == 0) return;
  const float ratio = static_cast<float>(static_cast<double>(present) / static_cast<double>(total) * 100.0);
  int pct = static_cast<int>(ratio);
  if (pct > 100) pct = 100;  // sizes that the server did not report can overshoot
  ui.SetControlText(kPercentLabel, std::to_wstring(pct) + L"%");
  // The bar moves only when the whole percent changes; the label is rewritten every chunk.
  if (pct != g_lastPercent.load()) {
    ui.SetProgressPos(pct);
    g_lastPercent = pct;
  }
}

}  // namespace cv
