// Speed and overall percentage shown for each chunk, with exact elapsed times.
#include "workflow_fixture.h"

#include "workflow/progress.h"

namespace cvtest {
namespace {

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
    cv::ResetGlobals();
    RecordingSurface ui;
    cv::g_mainDlg = &ui;
    cv::g_totalBytes = c.total;
    cv::g_presentBytes = c.present;
    cv::g_neededBytes = c.needed;
    std::uint32_t tick = c.startTick;
    cv::MyDownloadState s([&] { return tick; });
    s.OnStart(c.total, 0);
    std::uint64_t present = c.present;
    for (const Step& st : c.steps) {
      tick += st.elapsedMs;
      s.OnProgress(c.total, st.chunk);
      present += st.chunk;
      EXPECT_EQ(cv::g_presentBytes.load(), present);
      if (st.status) EXPECT_EQ(ui.Text(cv::kStatusLabel), st.status);
      if (st.percent) EXPECT_EQ(ui.Text(cv::kPercentLabel), st.percent);
      EXPECT_EQ(ui.Pos(), st.pos);
    }
    int sets = 0;
    for (const auto& e : ui.Events()) sets += e.rfind(L"pos ", 0) == 0;
    EXPECT_EQ(sets, c.barSets);
    cv::g_mainDlg = nullptr;
  }
}

TEST(Progress, StopFlagIsClearedByTheNextTransfer) {
  cv::ResetGlobals();
  cv::MyDownloadState s([] { return 0u; });
  EXPECT_FALSE(s.IsCancelled());
  s.RequestStop();
  EXPECT_TRUE(s.IsCancelled());
  s.OnStart(10, 0);
  EXPECT_FALSE(s.IsCancelled());
  cv::g_stopWorkers = true;  // the program is ending
  EXPECT_TRUE(s.IsCancelled());
  cv::g_stopWorkers = false;
}

}  // namespace
}  // namespace cvtest
