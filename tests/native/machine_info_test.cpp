// The status log and the exit routine, against a recording host.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "machineinfo/machine_info.h"

namespace cv {
namespace {

class RecordingHost final : public IMachineInfoHost {
 public:
  std::vector<std::wstring> reports;
  std::vector<unsigned> waits;
  void SendMachineInfo(const std::wstring& status) override { reports.push_back(status); }
  void Wait(unsigned ms) override { waits.push_back(ms); }
  int ends = 0;
  void EndProcess() override { ++ends; }
};

class MachineInfoTest : public ::testing::Test {
 protected:
  RecordingHost host;
  StatusLog log{host};
};

TEST_F(MachineInfoTest, ExitReportAppendsCReportsWholeLogWaitsAndEnds) {
  struct Case {
    const wchar_t* log;
    bool allDone;
    std::vector<std::wstring> reports;
  };
  const Case cases[] = {
      {L"SPR", false, {L"SPRC"}},  // unfinished download: "C" appended
      {L"SDI", true, {L"SDI"}},    // everything in place: no "C"
      {L"", false, {L"C"}},        // closed before anything happened
      {L"", true, {}},             // nothing to report at all
  };
  for (const Case& c : cases) {
    log.Set(c.log);
    host.reports.clear();
    host.waits.clear();
    host.ends = 0;
    log.ExitReport(c.allDone);
    EXPECT_EQ(host.ends, 1) << c.log;
    EXPECT_EQ(host.reports, c.reports) << c.log;
    EXPECT_EQ(host.waits, std::vector<unsigned>{2000}) << c.log;
  }
}

TEST_F(MachineInfoTest, LettersFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 500; ++i) log.Log(L'P');
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.Get(), std::wstring(2000, L'P'));
}

}  // namespace
}  // namespace cv
