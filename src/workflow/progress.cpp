#include "workflow/progress.h"

#include <cmath>
#include <limits>

#include "workflow/session.h"
#include "workflow/surface.h"
#include "workflow/ui_texts.h"
#include "platform/stop_token.h"

namespace cv {

namespace {

// present -= n, never below 0.
void TakeBackPresent(std::atomic<std::uint64_t>& present, std::uint64_t n) {
  std::uint64_t cur = present.load();
  while (!present.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
  }
}

// Milliseconds from `earlier` to `later` on a wrapping tick count; negative
// when `earlier` is in fact later (a meter's tick read after the display's).
std::int64_t TicksBetween(std::uint32_t earlier, std::uint32_t later) {
  return static_cast<std::int32_t>(later - earlier);
}

}  // namespace

std::optional<int> OverallPercent(std::uint64_t total, std::uint64_t present, std::uint64_t needed) {
  if (needed == 0 || total == 0) return std::nullopt;
  const float ratio = static_cast<float>(static_cast<double>(present) / static_cast<double>(total) * 100.0);
  const int pct = static_cast<int>(ratio);
  return pct > 100 ? 100 : pct;
}

int SpeedKb(std::uint64_t bytes, std::uint32_t elapsedMs) {
  const double bytesPerSecond = static_cast<double>(bytes) * 1000.0 / static_cast<double>(elapsedMs);
  const double kb = bytesPerSecond * 0.0009765625;
  if (std::isfinite(kb) && kb < static_cast<double>(std::numeric_limits<int>::max())) return static_cast<int>(kb);
  return -1;
}

std::wstring SpeedText(int kbPerSecond) {
  if (kbPerSecond < 1) return std::wstring();
  if (kbPerSecond == 1) return kBelowOneKbSpeed;
  return SpeedKbText(kbPerSecond);
}

void ProgressDisplay::Refresh(IMainWindowSurface& ui, std::uint32_t now, ProgressPhase phase) {
  const bool live = phase == ProgressPhase::Downloading || phase == ProgressPhase::Paused;
  if (live) RefreshPercent(ui);
  // Only while transfers run is the status label the display's; otherwise
  // it holds the worker's texts, which a later refresh must find unknown.
  const bool downloading = phase == ProgressPhase::Downloading;
  const bool retrying = downloading && m_activity.waiting.load() > 0;
  if (downloading && m_activity.running.load() > 0) {
    RefreshSpeed(ui, now, retrying);
  } else if (retrying) {
    // Nothing runs until a try comes again: no speed to measure meanwhile.
    m_samples.clear();
    ShowStatus(ui, kRetryWaitText);
  } else {
    m_statusText.clear();
    m_samples.clear();
  }
}

void ProgressDisplay::RefreshPercent(IMainWindowSurface& ui) {
  // The counter first: the present bytes read after it hold at least what it counted.
  const std::uint64_t countings = m_activity.countings.load();
  if (countings == m_seenCountings) return;
  m_seenCountings = countings;
  const std::optional<int> pct = OverallPercent(m_totals.total.load(), m_totals.present.load(), m_totals.needed.load());
  if (!pct) return;
  std::wstring text = std::to_wstring(*pct) + L"%";
  if (text != m_percentText) {
    ui.SetControlText(kPercentLabel, text);
    m_percentText = std::move(text);
  }
  if (*pct != m_barPos) {
    ui.SetProgressPos(*pct);
    m_barPos = *pct;
  }
}

void ProgressDisplay::RefreshSpeed(IMainWindowSurface& ui, std::uint32_t now, bool retrying) {
  const std::uint64_t received = m_activity.received.load();
  const std::uint32_t lastData = m_activity.lastData.load();
  m_samples.push_back(Sample{now, received});
  // The base is the newest sample at least kSpeedWindowMs old (or the oldest).
  while (m_samples.size() >= 2 && TicksBetween(m_samples[1].tick, now) >= kSpeedWindowMs) m_samples.pop_front();

  if (TicksBetween(lastData, now) >= kStallShowMs) {
    if (retrying) {
      ShowStatus(ui, kRetryWaitText);
      return;
    }
    // Once per stall: until data arrives or another transfer begins.
    if (!m_stallShown || m_stallData != lastData) {
      ShowStatus(ui, kStalledSpeed);
      m_stallShown = true;
      m_stallData = lastData;
    }
    return;
  }
  if (m_samples.size() < 2) return;
  const Sample& base = m_samples.front();
  const std::int64_t elapsed = TicksBetween(base.tick, now);
  if (elapsed <= 0) return;
  // A speed below 1 KB/s (or one that cannot be measured) changes nothing.
  const int kb = SpeedKb(received - base.received, static_cast<std::uint32_t>(elapsed));
  if (kb >= 1) ShowStatus(ui, SpeedText(kb));
}

void ProgressDisplay::ShowStatus(IMainWindowSurface& ui, const std::wstring& text) {
  if (text == m_statusText) return;
  ui.SetControlText(kStatusLabel, text);
  m_statusText = text;
}

void RefreshProgress(Session& s, IMainWindowSurface& ui, std::uint32_t now) {
  ProgressPhase phase = ProgressPhase::Idle;
  switch (s.CurrentPhase()) {
    case Phase::Downloading:
      phase = ProgressPhase::Downloading;
      break;
    case Phase::Paused:
      phase = ProgressPhase::Paused;
      break;
    case Phase::Complete:
      phase = ProgressPhase::Complete;
      break;
    case Phase::NoFolder:
    case Phase::Checking:
    case Phase::Ready:
    case Phase::CheckAgain:
    case Phase::Ending:
      break;
  }
  s.display.Refresh(ui, now, phase);
}

DownloadMeter::DownloadMeter(DownloadTotals& totals, const StopToken& stop, ProgressDisplay& display,
                             std::function<std::uint32_t()> tick, std::function<void()> showTakeBack)
    : m_totals(totals),
      m_stop(stop),
      m_activity(display.Activity()),
      m_tick(std::move(tick)),
      m_showTakeBack(std::move(showTakeBack)) {}

void DownloadMeter::TransferBegins() {
  // The time first: a running transfer is never seen with an older one.
  m_activity.lastData.store(m_tick());
  m_activity.running.fetch_add(1);
}

void DownloadMeter::TransferEnded() { m_activity.running.fetch_sub(1); }

void DownloadMeter::DataArrived(std::uint64_t bytes) {
  m_activity.lastData.store(m_tick());
  if (bytes != 0) m_activity.received.fetch_add(bytes);
}

bool TransferMeter::IsCancelled() { return m_download.m_stop.Requested(); }

void TransferMeter::BeginFile(std::uint64_t knownSize, std::uint64_t counted) {
  m_fileSize = knownSize;
  m_fileCounted = counted;
  m_fileOnDisk = counted;
}

void TransferMeter::CountOnDisk(std::uint64_t onDisk) {
  const std::uint64_t count = onDisk < m_fileSize ? onDisk : m_fileSize;
  const std::uint64_t before = m_fileCounted;
  if (count == before) return;
  m_fileCounted = count;
  if (count > before) {
    m_download.m_totals.present.fetch_add(count - before);
    m_download.Counted();
    return;
  }
  TakeBackPresent(m_download.m_totals.present, before - count);
  m_download.Counted();
  if (m_download.m_showTakeBack) m_download.m_showTakeBack();
}

void TransferMeter::FileEmptied() {
  m_fileOnDisk = 0;
  CountOnDisk(0);
}

bool TransferMeter::EndNow() { return m_download.m_stop.OuterRequested(); }

void TransferMeter::OnStart(std::uint64_t, std::uint64_t local) {
  m_download.DataArrived(0);
  m_fileOnDisk = local;
  CountOnDisk(local);
}

void TransferMeter::OnProgress(std::uint64_t, std::uint64_t chunk) {
  m_download.DataArrived(chunk);
  m_fileOnDisk += chunk;
  CountOnDisk(m_fileOnDisk);
}

void TransferMeter::OnCopied(std::uint64_t, std::uint64_t bytes) {
  m_fileOnDisk += bytes;
  CountOnDisk(m_fileOnDisk);
}

}  // namespace cv
