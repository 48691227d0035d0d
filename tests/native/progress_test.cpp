// Speed and overall percentage shown for each chunk, with exact elapsed times.
#include "workflow_fixture.h"

#include "workflow/progress.h"

namespace cvtest {
namespace {

// A meter as the download builds it: the byte counts it measures into, the
// stop request of the program, and the display on a recording window.
struct MeterOnWindow {
  MeterOnWindow(RecordingSurface* ui, std::function<std::uint32_t()> tick)
      : window(ui), display(window, totals), meter(totals, stop, display, std::move(tick)), transfer(meter) {}
  cv::DownloadTotals totals;
  cv::StopRequest stop;
  std::atomic<cv::IMainWindowSurface*> window;
  cv::ProgressDisplay display;
  cv::DownloadMeter meter;
  cv::TransferMeter transfer;
};

TEST(Progress, SpeedAndPercentTable) {
  struct Step {
    std::uint32_t elapsedMs;
    std::uint64_t chunk;
    const wchar_t* status;   // expected status label after the chunk (unchanged when nullptr)
    const wchar_t* percent;  // expected percent label (unchanged when nullptr)
    int pos;                 // expected bar position
  };
  struct Case {
    const char* name;
    std::uint64_t total, present, needed;
    std::uint32_t startTick;
    std::vector<Step> steps;
    int barSets;  // how many times the bar was moved
  };
  const Case cases[] = {
      {"512 KB in 1 s", 1000000000, 0, 1, 0, {{1000, 524288, L"速度:512KB/s", L"0%", 0}}, 0},
      {"512 KB in 250 ms", 1000000000, 0, 1, 0, {{250, 524288, L"速度:2048KB/s", L"0%", 0}}, 0},
      {"same tick: no text, bytes still counted", 1000000, 0, 1, 0,
       {{1000, 370000, L"速度:361KB/s", L"37%", 37}, {0, 10000, L"速度:361KB/s", L"37%", 37}}, 1},
      {"37% is given to the bar once", 1000000, 0, 1, 0,
       {{1000, 370000, L"速度:361KB/s", L"37%", 37}, {1000, 2000, L"速度:<1KB/s" /*1 KB/s*/, L"37%", 37}}, 1},
      {"below 1 KB/s changes nothing", 1000000, 0, 1, 0, {{1000, 500, L"", L"", 0}}, 0},
      {"nothing needed: speed only", 1000000, 0, 0, 0, {{1000, 524288, L"速度:512KB/s", L"", 0}}, 0},
      {"single precision rounds up to 100%", 2147483648ull, 2147483647ull - 4096, 1, 0,
       {{1000, 4096, L"速度:4KB/s", L"100%", 100}}, 1},
      {"tick count wraps", 1000000000, 0, 1, 0xFFFFFF00u, {{1000, 524288, L"速度:512KB/s", L"0%", 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSurface ui;
    std::uint32_t tick = c.startTick;
    MeterOnWindow m(&ui, [&] { return tick; });
    m.totals.total = c.total;
    m.totals.present = c.present;
    m.totals.needed = c.needed;
    cv::TransferMeter& s = m.transfer;
    // One file as large as the whole download, of which the check counted `present`.
    s.BeginFile(c.total, c.present);
    s.OnStart(c.total, c.present);
    std::uint64_t present = c.present;
    for (const Step& st : c.steps) {
      tick += st.elapsedMs;
      s.OnProgress(c.total, st.chunk);
      present += st.chunk;
      EXPECT_EQ(m.totals.present.load(), present);
      if (st.status) EXPECT_EQ(ui.Text(cv::kStatusLabel), st.status);
      if (st.percent) EXPECT_EQ(ui.Text(cv::kPercentLabel), st.percent);
      EXPECT_EQ(ui.Pos(), st.pos);
    }
    int sets = 0;
    for (const auto& e : ui.Events()) sets += e.rfind(L"pos ", 0) == 0;
    EXPECT_EQ(sets, c.barSets);
  }
}

// What counts as present for the file being fetched is what is on disk of it,
// never more than the size the check knew; a file of unknown size moves only
// the speed.
TEST(Progress, PercentFollowsWhatIsOnDisk) {
  enum Kind { Start, Chunk, Emptied };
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
      {"file of unknown size: speed only, the bar stays", 1000000, 250000, 0, 0, 0,
       {{Start, 0, 250000, L"", 0},
        {Chunk, 524288, 250000, L"", 0},
        {Chunk, 524288, 250000, L"", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSurface ui;
    std::uint32_t tick = 0;
    MeterOnWindow m(&ui, [&] { return tick; });
    m.totals.total = c.total;
    m.totals.present = c.present;
    m.totals.needed = c.total - c.present;
    cv::TransferMeter& s = m.transfer;
    s.BeginFile(c.fileSize, c.counted);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      SCOPED_TRACE(i);
      tick += 1000;
      switch (st.kind) {
        case Start: s.OnStart(c.startTotal, st.bytes); break;
        case Chunk: s.OnProgress(c.startTotal, st.bytes); break;
        case Emptied: s.FileEmptied(); break;
      }
      EXPECT_EQ(m.totals.present.load(), st.present);
      EXPECT_EQ(ui.Text(cv::kPercentLabel), st.percent);
      EXPECT_EQ(ui.Pos(), st.pos);
      if (st.kind == Chunk && st.bytes == 524288) EXPECT_EQ(ui.Text(cv::kStatusLabel), L"速度:512KB/s");
    }
  }
}

// While a transfer runs and nothing arrives for 2 s the speed reads 0, once;
// outside a transfer the label is the worker's.
TEST(Progress, StallShowsZeroSpeed) {
  RecordingSurface ui;
  std::uint32_t tick = 0xFFFFF000u;  // wraps on the way
  MeterOnWindow m(&ui, [&] { return tick; });
  cv::TransferMeter& s = m.transfer;
  s.BeginFile(10000000, 0);
  auto zeroes = [&] {
    int n = 0;
    for (const auto& e : ui.Events()) n += e == cvtest::RecordingSurface::TextEvent(cv::kStatusLabel, L"速度:0KB/s");
    return n;
  };
  struct Step {
    std::uint32_t advanceMs;
    enum { Begin, Start, Chunk, Check, End } what;
    const wchar_t* status;  // the status label afterwards
    int zeroes;             // "速度:0KB/s" shown so far
  };
  const Step steps[] = {
      {0, Step::Begin, L"", 0},
      {1999, Step::Check, L"", 0},
      {1, Step::Check, L"速度:0KB/s", 1},  // no answer yet for 2 s
      {500, Step::Start, L"速度:0KB/s", 1},
      {1000, Step::Chunk, L"速度:512KB/s", 1},
      {1999, Step::Check, L"速度:512KB/s", 1},
      {1, Step::Check, L"速度:0KB/s", 2},
      {5000, Step::Check, L"速度:0KB/s", 2},  // once per stall
      {1000, Step::Chunk, L"速度:64KB/s", 2},
      {0, Step::End, L"速度:64KB/s", 2},
      {30000, Step::Check, L"速度:64KB/s", 2},  // no transfer: nothing shown
  };
  for (const Step& st : steps) {
    tick += st.advanceMs;
    switch (st.what) {
      case Step::Begin: s.TransferBegins(); break;
      case Step::Start: s.OnStart(10000000, 0); break;
      case Step::Chunk: s.OnProgress(10000000, 524288); break;
      case Step::Check: m.meter.CheckStall(); break;
      case Step::End: s.TransferEnded(); break;
    }
    EXPECT_EQ(ui.Text(cv::kStatusLabel), st.status);
    EXPECT_EQ(zeroes(), st.zeroes);
  }
}

// A pause stops every transfer, running or started later, until the press
// that resumes clears it.
TEST(Progress, StopRequestHoldsForEveryTransferUntilCleared) {
  MeterOnWindow m(nullptr, [] { return 0u; });
  cv::TransferMeter& s = m.transfer;
  cv::TransferMeter other(m.meter);
  EXPECT_FALSE(s.IsCancelled());
  m.meter.RequestStop();
  EXPECT_TRUE(s.IsCancelled());
  EXPECT_TRUE(other.IsCancelled());
  s.OnStart(10, 0);
  EXPECT_TRUE(s.IsCancelled());
  m.meter.ClearStop();
  EXPECT_FALSE(s.IsCancelled());
  EXPECT_FALSE(other.IsCancelled());
  m.stop.Request();  // the program is ending
  EXPECT_TRUE(s.IsCancelled());
}

}  // namespace
}  // namespace cvtest
