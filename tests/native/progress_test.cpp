// What the meters count and what the display's refresh shows of it, with
// exact tick counts: the percentage, the speed over the last second, the
// stall text, and nothing where a phase's texts hold.
#include "workflow_fixture.h"

#include "workflow/progress.h"
#include "workflow/session_phase.h"
#include "workflow/ui_texts.h"

namespace cvtest {
namespace {

using Phase = cv::ProgressPhase;

// A meter as the download builds it: the byte counts it measures into, the
// transfers' stop request (with the program's stop request behind it) that
// it passes on, and the display that shows on a recording window when
// refreshed.
struct MeterOnWindow {
  explicit MeterOnWindow(std::function<std::uint32_t()> tick)
      : display(totals), meter(totals, pause, display, std::move(tick)), transfer(meter) {}
  // One refresh of the main window's timer at `now`.
  void Refresh(std::uint32_t now, Phase phase = Phase::Downloading) { display.Refresh(ui, now, phase); }
  int BarSets() const {
    int sets = 0;
    for (const auto& e : ui.Events()) sets += e.rfind(L"pos ", 0) == 0;
    return sets;
  }
  int Shown(int id, const std::wstring& text) const {
    int n = 0;
    for (const auto& e : ui.Events()) n += e == RecordingSurface::TextEvent(id, text);
    return n;
  }
  RecordingSurface ui;
  cv::DownloadTotals totals;
  cv::StopToken stop;
  cv::StopToken pause{stop};
  cv::ProgressDisplay display;
  cv::DownloadMeter meter;
  cv::TransferMeter transfer;
};

// One transfer of a file as large as the whole download, refreshed every
// 250 ms; each step is what arrived before the next refresh.
TEST(Progress, RefreshShowsSpeedAndPercentTable) {
  struct Step {
    std::uint32_t advanceMs;  // since the previous refresh
    std::uint64_t chunk;      // received before this refresh (0: nothing)
    const wchar_t* status;    // the status label after the refresh
    const wchar_t* percent;   // the percent label after the refresh
    int pos;                  // the bar after the refresh
  };
  struct Case {
    const char* name;
    std::uint64_t total, present, needed;
    std::uint32_t startTick;
    std::vector<Step> steps;
    int barSets;  // how many times the bar was moved
  };
  const Case cases[] = {
      {"speed since the first refresh, up to a second", 1000000000, 0, 1, 0,
       {{250, 131072, L"速度:512KB/s", L"0%", 0}, {250, 131072, L"速度:512KB/s", L"0%", 0}}, 0},
      {"speed over the last second, not since the start", 100000000, 0, 1, 0,
       {{250, 524288, L"速度:2048KB/s", L"0%", 0}, {250, 524288, L"速度:2048KB/s", L"1%", 1},
        {250, 524288, L"速度:2048KB/s", L"1%", 1}, {250, 524288, L"速度:2048KB/s", L"2%", 2},
        {250, 65536, L"速度:1600KB/s", L"2%", 2}, {250, 65536, L"速度:1152KB/s", L"2%", 2},
        {250, 65536, L"速度:704KB/s", L"2%", 2}, {250, 65536, L"速度:256KB/s", L"2%", 2}},
       2},
      {"37% is given to the bar once", 1000000, 0, 1, 0,
       {{250, 370000, L"速度:1445KB/s", L"37%", 37},
        {250, 1000, L"速度:724KB/s", L"37%", 37},
        {250, 1000, L"速度:484KB/s", L"37%", 37}},
       1},
      {"1 KB/s reads below one; below 1 KB/s changes nothing", 1000000000, 0, 1, 0,
       {{250, 100, L"", L"0%", 0}, {1000, 1100, L"速度:<1KB/s", L"0%", 0}, {1000, 500, L"速度:<1KB/s", L"0%", 0}},
       0},
      {"nothing needed: speed only", 1000000, 0, 0, 0,
       {{250, 131072, L"速度:512KB/s", L"", 0}, {250, 131072, L"速度:512KB/s", L"", 0}}, 0},
      {"single precision rounds up to 100%", 2147483648ull, 2147483647ull - 4096, 1, 0,
       {{1000, 4096, L"速度:4KB/s", L"100%", 100}}, 1},
      {"tick count wraps", 1000000000, 0, 1, 0xFFFFFF00u,
       {{250, 131072, L"速度:512KB/s", L"0%", 0}, {250, 131072, L"速度:512KB/s", L"0%", 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t tick = c.startTick;
    MeterOnWindow m([&] { return tick; });
    m.totals.total = c.total;
    m.totals.present = c.present;
    m.totals.needed = c.needed;
    cv::TransferMeter& s = m.transfer;
    // One file as large as the whole download, of which the check counted `present`.
    s.BeginFile(c.total, c.present);
    s.TransferBegins();
    s.OnStart(c.total, c.present);
    m.Refresh(tick);
    EXPECT_TRUE(m.ui.Events().empty()) << "nothing counted, nothing measured yet";
    std::uint64_t present = c.present;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& st = c.steps[i];
      tick += st.advanceMs;
      if (st.chunk != 0) s.OnProgress(c.total, st.chunk);
      present += st.chunk;
      m.Refresh(tick);
      EXPECT_EQ(m.totals.present.load(), present);
      EXPECT_EQ(m.ui.Text(cv::kStatusLabel), st.status);
      EXPECT_EQ(m.ui.Text(cv::kPercentLabel), st.percent);
      EXPECT_EQ(m.ui.Pos(), st.pos);
    }
    EXPECT_EQ(m.BarSets(), c.barSets);
  }
}

// What counts as present for the file being fetched is what is on disk of it,
// never more than the size the check knew; a file of unknown size moves only
// the speed. One refresh follows each step.
TEST(Progress, PercentFollowsWhatIsOnDisk) {
  enum Kind { Start, Chunk, Emptied, Copied };
  struct Step {
    Kind kind;
    std::uint64_t bytes;     // Start: the local length; Chunk: its size
    std::uint64_t present;   // present bytes afterwards
    const wchar_t* percent;  // the percent label afterwards ("" when never set)
    int pos;                 // the bar afterwards
  };
  struct Case {
    const char* name;
    std::uint64_t total, present;      // the check's totals
    std::uint64_t fileSize, counted;   // the file: its size as the check knew it, its share of `present`
    std::uint64_t startTotal;          // the size the transfer learns (0: no Content-Length)
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"resumed partial file keeps its share", 1000000, 400000, 1000000, 400000, 1000000,
       {{Start, 400000, 400000, L"", 0},
        {Chunk, 524288, 924288, L"92%", 92},
        {Chunk, 75712, 1000000, L"100%", 100}}},
      {"answer without a length restarts a counted partial file from 0", 1000000, 400000, 1000000, 400000, 0,
       {{Start, 0, 0, L"0%", 0},
        {Chunk, 524288, 524288, L"52%", 52},
        {Chunk, 475712, 1000000, L"100%", 100},
        {Chunk, 524288, 1000000, L"100%", 100}}},
      {"whole answer to a range restarts from 0 beside a present file", 2000000, 1400000, 1000000, 400000, 1000000,
       {{Start, 0, 1000000, L"50%", 50},
        {Chunk, 524288, 1524288, L"76%", 76},
        {Chunk, 475712, 2000000, L"100%", 100}}},
      {"failed verification takes the whole file back", 2000000, 1000000, 1000000, 0, 1000000,
       {{Start, 0, 1000000, L"", 0},
        {Chunk, 524288, 1524288, L"76%", 76},
        {Chunk, 475712, 2000000, L"100%", 100},
        {Emptied, 0, 1000000, L"50%", 50},
        {Start, 0, 1000000, L"50%", 50},
        {Chunk, 524288, 1524288, L"76%", 76}}},
      {"block update: bytes copied from the old copy count once written", 1000000, 0, 1000000, 0, 1000000,
       {{Start, 100000, 100000, L"10%", 10},
        {Copied, 600000, 700000, L"70%", 70},
        {Chunk, 300000, 1000000, L"100%", 100}}},
      {"file of unknown size: speed only, the bar stays", 1000000, 250000, 0, 0, 0,
       {{Start, 0, 250000, L"", 0},
        {Chunk, 524288, 250000, L"", 0},
        {Chunk, 524288, 250000, L"", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t tick = 0;
    MeterOnWindow m([&] { return tick; });
    m.totals.total = c.total;
    m.totals.present = c.present;
    m.totals.needed = c.total - c.present;
    cv::TransferMeter& s = m.transfer;
    s.BeginFile(c.fileSize, c.counted);
    s.TransferBegins();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(i);
      tick += 1000;
      switch (st.kind) {
        case Start: s.OnStart(c.startTotal, st.bytes); break;
        case Chunk: s.OnProgress(c.startTotal, st.bytes); break;
        case Emptied: s.FileEmptied(); break;
        case Copied: s.OnCopied(c.startTotal, st.bytes); break;
      }
      m.Refresh(tick);
      EXPECT_EQ(m.totals.present.load(), st.present);
      EXPECT_EQ(m.ui.Text(cv::kPercentLabel), st.percent);
      EXPECT_EQ(m.ui.Pos(), st.pos);
      if (st.kind == Chunk && st.bytes == 524288) EXPECT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:512KB/s");
    }
  }
}

// The speed and the stall are the sums over every running transfer; the
// percentage counts each transfer's file.
TEST(Progress, SeveralTransfersAreSummed) {
  std::uint32_t tick = 1000;
  MeterOnWindow m([&] { return tick; });
  m.totals.total = 4000000;
  m.totals.needed = 4000000;
  cv::TransferMeter& a = m.transfer;
  cv::TransferMeter b(m.meter);
  a.BeginFile(2000000, 0);
  b.BeginFile(2000000, 0);
  a.TransferBegins();
  b.TransferBegins();
  a.OnStart(2000000, 0);
  b.OnStart(2000000, 0);
  m.Refresh(tick);
  for (int i = 0; i < 4; ++i) {
    tick += 250;
    a.OnProgress(2000000, 65536);
    b.OnProgress(2000000, 196608);
    m.Refresh(tick);
  }
  EXPECT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:1024KB/s");
  EXPECT_EQ(m.ui.Text(cv::kPercentLabel), L"26%");
  // One transfer goes quiet: no stall while the other brings data.
  for (int i = 0; i < 12; ++i) {
    tick += 250;
    b.OnProgress(2000000, 65536);
    m.Refresh(tick);
  }
  EXPECT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:256KB/s");
  EXPECT_EQ(m.Shown(cv::kStatusLabel, L"速度:0KB/s"), 0);
  // Both quiet for 2 s: one stall text.
  for (int i = 0; i < 12; ++i) {
    tick += 250;
    m.Refresh(tick);
  }
  EXPECT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:0KB/s");
  EXPECT_EQ(m.Shown(cv::kStatusLabel, L"速度:0KB/s"), 1);
  a.TransferEnded();
  b.TransferEnded();
}

// While a transfer runs and nothing arrives for 2 s the speed reads 0, once;
// outside a transfer the label is the worker's.
TEST(Progress, StallShowsZeroSpeed) {
  std::uint32_t tick = 0xFFFFF000u;  // wraps on the way
  MeterOnWindow m([&] { return tick; });
  cv::TransferMeter& s = m.transfer;
  s.BeginFile(10000000, 0);
  struct Step {
    std::uint32_t advanceMs;
    enum { Begin, Start, Chunk, Refresh, End } what;
    const wchar_t* status;  // the status label afterwards
    int zeroes;             // "速度:0KB/s" shown so far
  };
  const Step steps[] = {
      {0, Step::Refresh, L"", 0},  // no transfer yet
      {0, Step::Begin, L"", 0},
      {1999, Step::Refresh, L"", 0},
      {1, Step::Refresh, L"速度:0KB/s", 1},  // no answer yet for 2 s
      {500, Step::Start, L"速度:0KB/s", 1},
      {0, Step::Refresh, L"速度:0KB/s", 1},  // an answer, nothing received yet
      {1000, Step::Chunk, L"速度:0KB/s", 1},
      {0, Step::Refresh, L"速度:512KB/s", 1},
      {1999, Step::Refresh, L"速度:512KB/s", 1},  // nothing in the last second: below 1 KB/s
      {1, Step::Refresh, L"速度:0KB/s", 2},
      {5000, Step::Refresh, L"速度:0KB/s", 2},  // once per stall
      {1000, Step::Chunk, L"速度:0KB/s", 2},
      {0, Step::Refresh, L"速度:512KB/s", 2},
      {0, Step::End, L"速度:512KB/s", 2},
      {30000, Step::Refresh, L"速度:512KB/s", 2},  // no transfer: nothing shown
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    tick += st.advanceMs;
    switch (st.what) {
      case Step::Begin: s.TransferBegins(); break;
      case Step::Start: s.OnStart(10000000, 0); break;
      case Step::Chunk: s.OnProgress(10000000, 524288); break;
      case Step::Refresh: m.Refresh(tick); break;
      case Step::End: s.TransferEnded(); break;
    }
    EXPECT_EQ(m.ui.Text(cv::kStatusLabel), st.status);
    EXPECT_EQ(m.Shown(cv::kStatusLabel, L"速度:0KB/s"), st.zeroes);
  }
}

// A transfer that waits to try again after a failure shows the retry text
// while nothing else moves: at once when no transfer runs, after the stall
// time when the others stall; a transfer that receives shows its speed.
TEST(Progress, RetryWaitIsShownWhileNothingMoves) {
  std::uint32_t tick = 1000;
  MeterOnWindow m([&] { return tick; });
  cv::TransferMeter& a = m.transfer;
  cv::TransferMeter b(m.meter);
  a.BeginFile(10000000, 0);
  b.BeginFile(10000000, 0);
  struct Step {
    std::uint32_t advanceMs;
    cv::TransferMeter* who;
    enum { Begin, Chunk, End, WaitBegin, WaitEnd, Refresh, Pause } what;
    const wchar_t* status;  // the status label afterwards
  };
  const std::wstring retry = cv::kRetryWaitText;
  const Step steps[] = {
      {0, &a, Step::Begin, L""},
      {0, &a, Step::Refresh, L""},
      {1000, &a, Step::Chunk, L""},
      {0, &a, Step::Refresh, L"速度:512KB/s"},
      {0, &a, Step::End, L"速度:512KB/s"},
      {0, &a, Step::WaitBegin, L"速度:512KB/s"},
      {0, &a, Step::Refresh, retry.c_str()},  // nothing runs
      {5000, &a, Step::Refresh, retry.c_str()},
      {0, &a, Step::WaitEnd, retry.c_str()},
      {0, &a, Step::Begin, retry.c_str()},
      {0, &a, Step::Refresh, retry.c_str()},  // tried again: no speed measured yet
      {1000, &a, Step::Chunk, retry.c_str()},
      {0, &a, Step::Refresh, L"速度:512KB/s"},
      {0, &b, Step::WaitBegin, L"速度:512KB/s"},
      {1000, &a, Step::Chunk, L"速度:512KB/s"},
      {0, &a, Step::Refresh, L"速度:512KB/s"},  // the other one receives
      {2000, &a, Step::Refresh, retry.c_str()},  // and then stalls
      {0, &b, Step::WaitEnd, retry.c_str()},
      {0, &a, Step::Refresh, L"速度:0KB/s"},
      {0, &b, Step::WaitBegin, L"速度:0KB/s"},
      {0, &a, Step::End, L"速度:0KB/s"},
      {0, &a, Step::Pause, L"速度:0KB/s"},  // paused: the worker's texts hold
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    tick += st.advanceMs;
    switch (st.what) {
      case Step::Begin: st.who->TransferBegins(); st.who->OnStart(10000000, 0); break;
      case Step::Chunk: st.who->OnProgress(10000000, 524288); break;
      case Step::End: st.who->TransferEnded(); break;
      case Step::WaitBegin: st.who->RetryWaitBegins(); break;
      case Step::WaitEnd: st.who->RetryWaitEnded(); break;
      case Step::Refresh: m.Refresh(tick); break;
      case Step::Pause: m.Refresh(tick, Phase::Paused); break;
    }
    EXPECT_EQ(m.ui.Text(cv::kStatusLabel), st.status);
  }
  b.RetryWaitEnded();
}

// The worker's texts hold where a phase owns a label: no speed or stall
// once the transfers ended or the download is paused, nothing at all once it
// is complete; and a refresh that changes nothing calls nothing.
TEST(Progress, RefreshLeavesThePhasesTexts) {
  struct Case {
    const char* name;
    Phase phase;           // at the refresh after the worker's text
    bool transferEnds;     // the transfer ends before the worker's text
    const wchar_t* status; // the status label after the refresh
    const wchar_t* percent;
  };
  const Case cases[] = {
      {"paused, the transfer ended", Phase::Paused, true, L"下载暂停", L"60%"},
      {"paused while a transfer still ends", Phase::Paused, false, L"下载暂停", L"60%"},
      {"failure told, the transfer ended", Phase::Downloading, true, L"下载暂停", L"60%"},
      {"complete", Phase::Complete, true, L"下载完成!", L"100%"},
      {"ending", Phase::Idle, false, L"下载暂停", L"50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t tick = 0;
    MeterOnWindow m([&] { return tick; });
    m.totals.total = 1000000;
    m.totals.needed = 1000000;
    cv::TransferMeter& s = m.transfer;
    s.BeginFile(1000000, 0);
    s.TransferBegins();
    s.OnStart(1000000, 0);
    m.Refresh(tick);
    for (int i = 0; i < 4; ++i) {
      tick += 250;
      s.OnProgress(1000000, 125000);
      m.Refresh(tick);
    }
    ASSERT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:488KB/s");
    ASSERT_EQ(m.ui.Text(cv::kPercentLabel), L"50%");
    // More arrives, then the worker's phase text, synchronously on the UI thread.
    s.OnProgress(1000000, 100000);
    if (c.transferEnds) s.TransferEnded();
    if (c.phase == Phase::Complete) {
      m.ui.SetControlText(cv::kStatusLabel, L"下载完成!");
      m.ui.SetControlText(cv::kPercentLabel, L"100%");
    } else {
      m.ui.SetControlText(cv::kStatusLabel, L"下载暂停");
    }
    const std::size_t before = m.ui.Events().size();
    for (int i = 0; i < 12; ++i) {
      tick += 250;
      m.Refresh(tick, c.phase);
    }
    EXPECT_EQ(m.ui.Text(cv::kStatusLabel), c.status);
    EXPECT_EQ(m.ui.Text(cv::kPercentLabel), c.percent);
    // At most the one new percentage (and its bar) was shown.
    EXPECT_LE(m.ui.Events().size(), before + 2);
  }
}

// A refresh that finds nothing new calls nothing on the window (no frame
// is composed for it).
TEST(Progress, RefreshWithoutChangeCallsNothing) {
  std::uint32_t tick = 0;
  MeterOnWindow m([&] { return tick; });
  m.totals.total = 100000000;
  m.totals.needed = 100000000;
  cv::TransferMeter& s = m.transfer;
  s.BeginFile(100000000, 0);
  s.TransferBegins();
  s.OnStart(100000000, 0);
  std::size_t events = 0;
  for (int i = 0; i < 20; ++i) {
    tick += 250;
    s.OnProgress(100000000, 102400);  // 400 KB/s, 0.1% per refresh
    m.Refresh(tick);
    const std::size_t now = m.ui.Events().size();
    if (i >= 4) EXPECT_LE(now - events, 2u) << i;  // the percent and the bar when it moved, else nothing
    events = now;
  }
  EXPECT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:400KB/s");
  EXPECT_EQ(m.Shown(cv::kStatusLabel, L"速度:400KB/s"), 1);
  EXPECT_EQ(m.ui.Text(cv::kPercentLabel), L"2%");
  EXPECT_EQ(m.BarSets(), 2);
  tick += 250;
  const std::size_t before = m.ui.Events().size();
  m.Refresh(tick);  // nothing arrived within the 250 ms: no count, speed over the second still 300 KB/s
  EXPECT_EQ(m.ui.Events().size(), before + 1);
  EXPECT_EQ(m.ui.Text(cv::kStatusLabel), L"速度:300KB/s");
  s.TransferEnded();
}

// A pause stops every transfer, running or started later, until the press
// that resumes clears it.
TEST(Progress, StopRequestHoldsForEveryTransferUntilCleared) {
  MeterOnWindow m([] { return 0u; });
  cv::TransferMeter& s = m.transfer;
  cv::TransferMeter other(m.meter);
  EXPECT_FALSE(s.IsCancelled());
  m.pause.Request();
  EXPECT_TRUE(s.IsCancelled());
  EXPECT_TRUE(other.IsCancelled());
  s.OnStart(10, 0);
  EXPECT_TRUE(s.IsCancelled());
  m.pause.Clear();
  EXPECT_FALSE(s.IsCancelled());
  EXPECT_FALSE(other.IsCancelled());
  m.stop.Request();  // the program is ending
  EXPECT_TRUE(s.IsCancelled());
}

}  // namespace
}  // namespace cvtest
