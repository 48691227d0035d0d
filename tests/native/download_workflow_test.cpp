// The download worker and the start command, against the publisher test
// server, a recording window and the native services.
#include "workflow_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "download/http_downloader.h"
#include "platform/fs.h"
#include "workflow/digest_record.h"
#include "workflow/progress.h"
#include "workflow/ui_texts.h"

namespace cvtest {
namespace {

using cv::kFolderLabel;
using cv::kPercentLabel;
using cv::kStartButton;
using cv::kStatusLabel;

class DownloadTest : public WorkflowTest {
 protected:
  void Press() { cv::OnStartButton(*session); }
  std::vector<LoggedRequest> RequestsFor(const std::string& path) {
    std::vector<LoggedRequest> out;
    for (auto& r : Requests(server.url())) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  static std::string RangeOf(const LoggedRequest& r) {
    auto p = r.headers.find("Range: ");
    return p == std::string::npos ? std::string() : r.headers.substr(p + 7, r.headers.find("\r\n", p) - p - 7);
  }
};

TEST_F(DownloadTest, FullRunFromStartToInstaller) {
  const std::wstring dir = Folder(driveC / "game");
  // GBK bytes of 中文 as the folder name in the manifest.
  const std::string gbkFolder = "\xd6\xd0\xce\xc4";
  const std::string a = Serve("data\\sub\\a.pak", 700000, 1);
  const std::string b = Serve("b.bin", 1234, 2);
  const std::string c = Serve(gbkFolder + "\\c.txt", 10, 3);
  const std::string present = Serve("present.bin", 50, 4);
  const std::string setup = Serve("Setup.exe", 300, 5);
  WriteAll(driveC / "game" / "present.bin", present);
  PublishManifest({Entry("data\\sub\\a.pak", a), Entry("b.bin", b), Entry(gbkFolder + "\\c.txt", c),
                   Entry("present.bin", present), Entry("Setup.exe", setup)});
  PublishSetup("\"Setup.exe\" /S\r\n");
  WriteAll("sysinfo.ini", "machine");
  services.SetAutoTick(true);

  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  session->workers.WaitForAll();

  EXPECT_EQ(ReadAll(driveC / "game" / "data" / "sub" / "a.pak"), a);
  EXPECT_EQ(ReadAll(driveC / "game" / "b.bin"), b);
  EXPECT_EQ(ReadAll(driveC / "game" / "中文" / "c.txt"), c);
  for (auto& p : std::filesystem::recursive_directory_iterator(driveC / "game")) {
    const auto ext = p.path().extension();
    EXPECT_TRUE(ext != ".tmp" && ext != ".des") << p.path();
  }
  EXPECT_EQ(ReadAll(driveC / "game" / "sysinfo.ini"), "machine");
  std::filesystem::remove("sysinfo.ini");

  EXPECT_EQ(session->statusLog.Get(), L"SDI");
  EXPECT_EQ(host.Reports(), (std::vector<std::wstring>{L"S", L"D", L"SDI"}));
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");  // saved at start, emptied at launch
  EXPECT_EQ(services.Launches(), std::vector<std::wstring>{L"\"" + dir + L"Setup.exe\" /S"});
  // The listed file itself, started while it was held against changes.
  ASSERT_EQ(services.LaunchRecords().size(), 1u);
  EXPECT_EQ(services.LaunchRecords()[0].program, dir + L"Setup.exe");
  EXPECT_TRUE(services.LaunchRecords()[0].held);
  EXPECT_TRUE(ui.Hidden());
  EXPECT_TRUE(ui.CompanionHidden());
  EXPECT_TRUE(session->phase.EveryFileInPlace());
  EXPECT_EQ(ui.Pictures(), cv::kInstallPictures);
  EXPECT_EQ(ui.Text(kPercentLabel), L"100%");
  EXPECT_EQ(services.TotalSleptMs(), 5000u);

  // The status label's last texts: completion, then the countdown.
  std::vector<std::wstring> status;
  for (const auto& e : ui.Events()) {
    if (auto t = RecordingSurface::TextOf(e, kStatusLabel)) status.push_back(*t);
  }
  ASSERT_GE(status.size(), 6u);
  const std::vector<std::wstring> tail(status.end() - 6, status.end());
  EXPECT_EQ(tail, (std::vector<std::wstring>{L"下载完成!", L"5秒后启动安装程序", L"4秒后启动安装程序",
                                              L"3秒后启动安装程序", L"2秒后启动安装程序", L"1秒后启动安装程序"}));
  // The current file was never fetched again.
  EXPECT_TRUE(RequestsFor("/game/present.bin").empty());  // not even a size query
}

// An installer that cannot be started: the player is told, the folder stays
// saved, "E" instead of "I", and the next run offers the installer again.
TEST_F(DownloadTest, InstallerThatCannotStartIsReportedAndOfferedAgain) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 300, 5);
  PublishManifest({Entry("Setup.exe", setup)});
  services.SetLaunchResult(false);
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  session->workers.WaitForAll();

  EXPECT_EQ(services.Launches(), std::vector<std::wstring>{L"\"" + dir + L"Setup.exe\""});
  const auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"启动安装程序失败!\n文件已下载完成,请重新运行本程序进行安装!");
  EXPECT_EQ(boxes[0].owner, cv::BoxOwner::MainWindow);
  EXPECT_EQ(boxes[0].caption, std::optional<std::wstring>(cv::kAppName));
  EXPECT_EQ(session->statusLog.Get(), L"SDE");
  EXPECT_EQ(host.Reports(), (std::vector<std::wstring>{L"S", L"D", L"SDE"}));
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), dir);
  EXPECT_TRUE(ui.Hidden());
  EXPECT_TRUE(ui.CompanionHidden());

  // The next run restores the folder, finds everything present and offers the installer.
  NewSession();
  session->statusLog.Clear();
  session->downloadThread.Set(nullptr);
  session->config.updateUrl = W(server.url() + "/update.txt");
  session->config.setupUrl = W(server.url() + "/setup.txt");
  session->config.regValueName = L"CV_TEST";
  RecordingSurface next;
  session->mainWindow = &next;
  cv::StartupFolderChoice(*session);
  EXPECT_EQ(session->downloadDir.Get(), dir);
  RunCheck();
  EXPECT_TRUE(session->phase.EveryFileInPlace());
  EXPECT_EQ(next.Text(kStatusLabel), L"下载完成!");
  EXPECT_EQ(next.Pictures(), cv::kInstallPictures);
  EXPECT_TRUE(next.Get(kStartButton).visible);
  session->mainWindow = &ui;
}

// The requests per file of a whole run, check and download: with the
// manifest's sizes, one GET per file that needs bytes and nothing else; with
// sizes asked of the server, its HEAD and then one GET.
struct RequestCase {
  const char* name;
  bool sizedManifest;
  std::map<std::string, std::string> sent;  // file -> the methods of its requests
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestsPerFile : public DownloadTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestsPerFile, WholeRun) {
  const RequestCase& c = GetParam();
  const std::wstring dir = Folder(driveC / "game");
  const std::map<std::string, std::string> files = {
      {"a.bin", Serve("a.bin", 300000, 1)},        // missing
      {"empty.bin", Serve("empty.bin", 0, 2)},     // missing, of 0 bytes
      {"part.bin", Serve("part.bin", 4000, 3)},    // 500 bytes kept
      {"full.bin", Serve("full.bin", 2000, 4)},    // all its bytes kept, not yet renamed
      {"Setup.exe", Serve("Setup.exe", 300, 5)},   // present
  };
  std::vector<std::string> entries;
  for (const auto& [rel, content] : files) entries.push_back(c.sizedManifest ? SizedEntry(rel, content) : Entry(rel, content));
  PublishManifest(entries);
  PublishSetup("Setup.exe");
  WriteAll(driveC / "game" / "part.bin.tmp", files.at("part.bin").substr(0, 500));
  WriteAll(driveC / "game" / "part.bin.des", Md5Hex(files.at("part.bin")));
  WriteAll(driveC / "game" / "full.bin.tmp", files.at("full.bin"));
  WriteAll(driveC / "game" / "full.bin.des", Md5Hex(files.at("full.bin")));
  WriteAll(driveC / "game" / "Setup.exe", files.at("Setup.exe"));
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(std::filesystem::exists(driveC / "game" / rel));
    EXPECT_EQ(ReadAll(driveC / "game" / rel), content);
    const auto sent = RequestsFor("/game/" + rel);
    EXPECT_EQ(Methods(sent), c.sent.at(rel));
    for (const auto& q : sent) {
      if (q.method == "GET") EXPECT_EQ(RangeOf(q), rel == "part.bin" ? "bytes=500-" : "bytes=0-");
    }
  }
}

// clang-format off
const RequestCase kRequestCases[] = {
  {"SizesInTheManifest", true, {{"a.bin", "GET"}, {"empty.bin", ""}, {"part.bin", "GET"}, {"full.bin", ""}, {"Setup.exe", ""}}},
  {"SizesAskedOfTheServer", false,
   {{"a.bin", "HEAD GET"}, {"empty.bin", "HEAD"}, {"part.bin", "HEAD GET"}, {"full.bin", "HEAD"}, {"Setup.exe", ""}}},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, RequestsPerFile, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's file is not of the manifest's size (it changed there): the
// kept bytes are thrown away once, and the file never grows past the size.
// A new check comes before the next try; when the manifest still lists that
// size, the file fails as a download to start again.
TEST_F(DownloadTest, FileOfAnotherSizeOnTheServerFailsAfterOneFreshStart) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 5000);
  PublishManifest({Entry("a.bin", a) + ",4000"});
  WriteAll(driveC / "game" / "a.bin.tmp", a.substr(0, 1000));
  WriteAll(driveC / "game" / "a.bin.des", Md5Hex(a));
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载失败!\n请重新下载!");
  EXPECT_EQ(session->statusLog.Get(), L"SE");
  EXPECT_EQ(std::filesystem::file_size(driveC / "game" / "a.bin.tmp"), 0u);
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "a.bin"));
  EXPECT_EQ(session->totals.present.load(), 0u) << "the bytes thrown away are taken back";
  auto reqs = RequestsFor("/game/a.bin");
  ASSERT_EQ(Methods(reqs), "GET GET GET");
  EXPECT_EQ(RangeOf(reqs[0]), "bytes=1000-");
  EXPECT_EQ(RangeOf(reqs[1]), "bytes=0-");
  EXPECT_EQ(RangeOf(reqs[2]), "bytes=0-");  // after the check begun again
  EXPECT_EQ(RequestsFor("/update.txt").size(), 2u);
}

TEST_F(DownloadTest, StaleSidecarAndPartialAreReplaced) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 5000);
  WriteAll(driveC / "game" / "a.bin.tmp", std::string(3000, 'x'));
  WriteAll(driveC / "game" / "a.bin.des", Md5Hex("older version"));
  PublishManifest({Entry("a.bin", a)});
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  auto reqs = RequestsFor("/game/a.bin");
  ASSERT_EQ(reqs.size(), 2u);  // size query, then the transfer's one GET
  EXPECT_EQ(RangeOf(reqs[1]), "bytes=0-");
}

// A small file keeps no sidecar: its partial file is continued whatever
// version it came from, and one of another version fails the digest and is
// fetched again whole, once. A large one keeps its sidecar while partial.
TEST_F(DownloadTest, SmallFileGoesWithoutSidecarAndAStalePartialIsFetchedAgain) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 5000);
  const std::string big = Serve("big.bin", 1024 * 1024, 7);
  WriteAll(driveC / "game" / "a.bin.tmp", std::string(3000, 'x'));  // of an older version, no sidecar
  PublishManifest({SizedEntry("a.bin", a), SizedEntry("big.bin", big)});
  // The large file waits on the server while the small one is taken.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/big.bin","stall":2,"stall_after":65536,"once":true}])"));
  CheckAndStart(dir);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(driveC / "game" / "a.bin"); }));
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "a.bin.des"));
  EXPECT_EQ(ReadAll(driveC / "game" / "big.bin.des"), Md5Hex(big));
  auto reqs = RequestsFor("/game/a.bin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(RangeOf(reqs[0]), "bytes=3000-");
  EXPECT_EQ(RangeOf(reqs[1]), "bytes=0-");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "big.bin"), big);
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "big.bin.des"));
}

TEST_F(DownloadTest, OldCopyHeldOpenParksUntilReleased) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 5000);
  WriteAll(driveC / "game" / "a.bin", "old");
  const std::wstring local = dir + L"a.bin";
  services.LockFile(local, true);
  PublishManifest({Entry("a.bin", a)});
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"请关闭正在使用" + local + L"文件的程序后重试!");
  EXPECT_EQ(ui.Pictures(), cv::kContinuePictures);
  EXPECT_EQ(ui.Text(kStatusLabel), L"下载暂停");
  services.LockFile(local, false);
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  EXPECT_EQ(session->statusLog.Get(), L"SRDI");
}

TEST_F(DownloadTest, PauseMidFileResumesFromThePartialLength) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string big = Serve("big.bin", 3 * 1024 * 1024);
  PublishManifest({Entry("big.bin", big)});
  // The transfer stalls for a second after 600,000 bytes: time for the pause press.
  ASSERT_TRUE(SetFaults(server.url(),
                        R"([{"path":"/game/big.bin","when_range":true,"stall":1,"stall_after":600000,"once":true}])"));
  CheckAndStart(dir);
  const auto partial = driveC / "game" / "big.bin.tmp";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(partial) && std::filesystem::file_size(partial) >= 524288; }));
  ASSERT_TRUE(Eventually([&] { return session->phase.Measuring(); }));
  Press();  // pause
  ASSERT_TRUE(Parked());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(ui.Pictures(), cv::kContinuePictures);
  EXPECT_EQ(ui.Text(kStatusLabel), L"下载暂停");
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());
  Press();  // resume
  EXPECT_EQ(ui.Pictures(), cv::kPausePictures);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "big.bin"), big);
  auto reqs = RequestsFor("/game/big.bin");
  ASSERT_EQ(Methods(reqs), "HEAD GET GET");  // size query, then one GET per press
  EXPECT_EQ(RangeOf(reqs.back()), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(session->statusLog.Get(), L"SPRDI");
}

// The worker parks in two steps: the phase moves to Paused on the window's
// thread, then the worker enters the gate. A press that lands in between
// (the window shows the pause, the worker is not in the gate yet) resumes
// the download all the same. The window's thread presses right after the
// step that moved the phase, before the worker can go on to the gate.
TEST_F(DownloadTest, APressBetweenThePausedPhaseAndTheParkResumes) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 3000, 7);
  PublishManifest({Entry("a.bin", a)});
  // Refused once: the failure is told, and the worker parks.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/a.bin","method":"GET","status":404,"once":true}])"));
  bool pressed = false;  // the window's thread's
  ui.afterUiWork = [&] {
    if (pressed || session->CurrentPhase() != cv::Phase::Paused || session->downloadGate.Parked()) return;
    pressed = true;
    Press();
  };
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  ui.AsUiThread([&] { EXPECT_TRUE(pressed); });
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载失败!\n请检查网络连接后重试!");
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  EXPECT_EQ(session->statusLog.Get(), L"SERDI");
}

TEST_F(DownloadTest, DroppedConnectionIsResumedByItselfFromThePartialLength) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 300000);
  PublishManifest({Entry("a.bin", a)});
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/a.bin","when_range":true,"drop_after":100000,"once":true}])"));
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_TRUE(services.BrowserLog().empty());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  std::vector<LoggedRequest> gets;
  for (const auto& q : RequestsFor("/game/a.bin")) {
    if (q.method == "GET") gets.push_back(q);
  }
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(RangeOf(gets.back()), "bytes=100000-");
  EXPECT_LE(services.TotalSleptMs(), 1000u + 5 * 1000u);  // the first wait, then the countdown
  EXPECT_EQ(session->statusLog.Get(), L"SDI");
}

// Failures that may pass (a busy or failing server, the network) are tried
// again by the program itself after the retry schedule's waits, on the
// session's clock (no real sleeping), while the other transfers go on; the
// player is told only when the tries have failed for about a minute. Other
// failures are told at once, as ever. After a message the next press goes on.
struct RetryCase {
  const char* name;
  const char* faults;       // the rules for a.bin, the first of three files on three transfers
  const wchar_t* box;       // the one message; nullptr: none, the download completes by itself
  std::size_t minGets;      // a.bin's GETs until the download completed or parked
  std::size_t maxGets;
  std::uint64_t minSleptMs; // waited on the session's clock by then (at least)
  std::uint64_t maxSleptMs; // (at most)
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class TransientFailures : public DownloadTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(TransientFailures, AreTriedAgainBeforeAnyMessage) {
  const RetryCase& c = GetParam();
  const std::wstring dir = Folder(driveC / "game");
  const std::vector<std::string> rels = {"a.bin", "b.bin", "c.bin"};
  std::vector<std::string> contents, entries;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    contents.push_back(Serve(rels[i], 300000, static_cast<std::uint32_t>(20 + i)));
    entries.push_back(SizedEntry(rels[i], contents.back()));
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), c.faults));
  session->config.connections = 3;
  CheckAndStart(dir);
  const auto gets = [&](const std::string& rel) { return RequestsFor("/game/" + rel).size(); };
  if (c.box == nullptr) {
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(ui.Boxes().empty());
    EXPECT_EQ(session->statusLog.Get(), L"SDI");
    EXPECT_GE(services.TotalSleptMs(), c.minSleptMs + 5 * 1000u);  // the countdown besides
    EXPECT_LE(services.TotalSleptMs(), c.maxSleptMs + 5 * 1000u);
  } else {
    ASSERT_TRUE(Parked());
    ASSERT_EQ(ui.Boxes().size(), 1u);
    EXPECT_EQ(ui.Boxes()[0].text, c.box);
    EXPECT_EQ(session->statusLog.Get(), L"SE");
    EXPECT_EQ(ui.Pictures(), cv::kContinuePictures);
    EXPECT_GE(services.TotalSleptMs(), c.minSleptMs);
    EXPECT_LE(services.TotalSleptMs(), c.maxSleptMs);
  }
  EXPECT_GE(gets("a.bin"), c.minGets);
  EXPECT_LE(gets("a.bin"), c.maxGets);
  // The others were never stopped for a.bin's retries: one request each.
  // A failure that is told stops them, perhaps before they have asked.
  for (const char* other : {"b.bin", "c.bin"}) {
    if (c.box == nullptr) {
      EXPECT_EQ(gets(other), 1u) << other;
    } else {
      EXPECT_LE(gets(other), 1u) << other;
    }
  }
  if (c.box != nullptr) {
    ASSERT_TRUE(SetFaults(server.url(), "[]"));
    Press();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(session->statusLog.Get(), L"SERDI");
  }
  for (std::size_t i = 0; i < rels.size(); ++i) EXPECT_EQ(ReadAll(driveC / "game" / rels[i]), contents[i]) << rels[i];
}

// clang-format off
const RetryCase kRetryCases[] = {
  {"BusyServerWithRetryAfter",
   R"([{"path":"/game/a.bin","method":"GET","status":503,"retry_after":"7","once":true}])",
   nullptr, 2, 2, 7000, 7000},
  {"GatewayErrorsTwice",
   R"([{"path":"/game/a.bin","method":"GET","status":502,"once":true},{"path":"/game/a.bin","method":"GET","status":504,"once":true}])",
   nullptr, 3, 3, 0, 1000 + 2000},
  {"NotFoundIsToldAtOnce",
   R"([{"path":"/game/a.bin","method":"GET","status":404}])",
   L"下载失败!\n请检查网络连接后重试!", 1, 1, 0, 0},
  {"ServerErrorThatPersistsIsToldAfterAboutAMinute",
   R"([{"path":"/game/a.bin","method":"GET","status":500}])",
   L"下载失败!\n请检查网络连接后重试!", 4, 40, 30000, 60000 + 30000},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, TransientFailures, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, CorruptedTransferIsNeverRenamedAndIsFetchedAgainFromTheStart) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string good = TestContent(400000, 9);
  Serve("a.bin", 400000, 10);  // the server first holds other bytes of the same size
  PublishManifest({Entry("a.bin", good)});
  services.SetAutoTick(true);
  // Paced, so that the window's refreshes see the bytes arrive.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/a.bin","when_range":true,"rate":2000000,"once":true}])"));
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载失败!\n请重新下载!");
  // Fetched whole once more by itself, after a new check, before the message.
  EXPECT_EQ(RequestsFor("/update.txt").size(), 2u);
  std::vector<LoggedRequest> gets;
  for (const auto& q : RequestsFor("/game/a.bin")) {
    if (q.method == "GET") gets.push_back(q);
  }
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(RangeOf(gets[0]), "bytes=0-");
  EXPECT_EQ(RangeOf(gets[1]), "bytes=0-");
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "a.bin"));
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "a.bin.tmp"));
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "a.bin.des"));
  EXPECT_EQ(session->statusLog.Get(), L"SE");
  // The bytes were shown, then taken back with the deleted file.
  EXPECT_EQ(session->totals.present.load(), 0u);
  EXPECT_TRUE(Eventually([&] { return ui.Text(kPercentLabel) == L"0%" && ui.Pos() == 0; }));
  const auto events = ui.Events();
  const auto barMoved = [](const std::wstring& e) { return e.rfind(L"pos ", 0) == 0 && e != L"pos 0"; };
  EXPECT_NE(std::find_if(events.begin(), events.end(), barMoved), events.end());
  WriteAll(server.root() / "game" / "a.bin", good);
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), good);
  EXPECT_EQ(RangeOf(RequestsFor("/game/a.bin").back()), "bytes=0-");
  EXPECT_EQ(RequestsFor("/update.txt").size(), 3u);  // the press checked again first
  EXPECT_EQ(session->statusLog.Get(), L"SERDI");
}

// The publisher replaces a file (and update.txt) after the check: the bytes
// fetched fail the digest the check knew, or the server's file is no longer
// of the size it knew. The manifests are fetched anew, the folder is read
// again, and the download goes on by itself with the new digest: no box and
// no further press. The other transfers go on meanwhile and are not fetched
// again.
struct ChangedOnServerCase {
  const char* name;
  bool sizedManifest;
  std::size_t newSize;  // of a.bin, which the check knew with 40000 bytes
};

void PrintTo(const ChangedOnServerCase& c, std::ostream* os) { *os << c.name; }

class ChangedOnServer : public DownloadTest, public ::testing::WithParamInterface<ChangedOnServerCase> {};

TEST_P(ChangedOnServer, InstallsWithTheNewBytesAfterOnePress) {
  const ChangedOnServerCase& c = GetParam();
  const std::wstring dir = Folder(driveC / "game");
  const std::string oldA = Serve("a.bin", 40000, 61);
  const std::string b = Serve("b.bin", 600000, 62);
  const std::string setup = Serve("Setup.exe", 300, 63);
  const auto line = [&](const std::string& rel, const std::string& bytes) {
    return c.sizedManifest ? SizedEntry(rel, bytes) : Entry(rel, bytes);
  };
  PublishManifest({line("Setup.exe", setup), line("a.bin", oldA), line("b.bin", b)});
  session->downloadDir.Set(dir);
  RunCheck();
  ASSERT_TRUE(session->phase.Checked());
  // The new version, published after the check; b.bin comes slowly.
  const std::string newA = Serve("a.bin", c.newSize, 64);
  PublishManifest({line("Setup.exe", setup), line("a.bin", newA), line("b.bin", b)});
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/b.bin","when_range":true,"rate":3000000}])"));
  ASSERT_TRUE(ClearLog(server.url()));

  Press();
  ASSERT_TRUE(Finished());
  session->workers.WaitForAll();
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), newA);
  EXPECT_EQ(ReadAll(driveC / "game" / "b.bin"), b);
  EXPECT_EQ(RequestsFor("/update.txt").size(), 1u);  // the check begun again
  EXPECT_EQ(Methods(RequestsFor("/game/b.bin")), "GET");
  EXPECT_EQ(services.Launches().size(), 1u);
  // The download went on: no second start in the log or the reports.
  EXPECT_EQ(session->statusLog.Get(), L"SDI");
  EXPECT_EQ(host.Reports(), (std::vector<std::wstring>{L"S", L"D", L"SDI"}));
  for (auto& p : std::filesystem::recursive_directory_iterator(driveC / "game")) {
    const auto ext = p.path().extension();
    EXPECT_TRUE(ext != ".tmp" && ext != ".des") << p.path();
  }
}

// clang-format off
const ChangedOnServerCase kChangedOnServerCases[] = {
  {"OtherBytesOfTheSameSize", false, 40000},
  {"OtherBytesOfTheSameSizeListedWithIt", true, 40000},
  {"SizeNoLongerTheListedOne", true, 50000},
  {"SizeNoLongerTheOneTheServerTold", false, 30000},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, ChangedOnServer, ::testing::ValuesIn(kChangedOnServerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The installer is verified as it starts: held against changes, read through
// that hold and compared with the listed digest, and started while still
// held. One replaced after it was placed (here during the countdown) is never
// started: the player is told to download again, its recorded digest is
// forgotten, and the next press checks the folder again, fetches it (nothing
// else) and starts it.
TEST_F(DownloadTest, InstallerReplacedDuringTheCountdownIsNeverStartedAndTheNextPressFetchesIt) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 3000, 71);
  const std::string a = Serve("a.bin", 20000, 72);
  PublishManifest({Entry("Setup.exe", setup), Entry("a.bin", a)});
  PublishSetup("Setup.exe /S");
  const auto setupPath = driveC / "game" / "Setup.exe";
  bool replaced = false;
  ui.onText = [&](int id, const std::wstring& text) {
    if (id != kStatusLabel || text != cv::CountdownText(5) || replaced) return;
    replaced = true;
    WriteAll(setupPath, TestContent(setup.size(), 73));  // another program of the same size
  };
  CheckAndStart(dir);
  ASSERT_TRUE(Eventually([&] { return session->CurrentPhase() == cv::Phase::CheckAgain; }));
  session->workers.WaitForAll();
  ui.onText = nullptr;
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(services.Launches().empty());
  EXPECT_FALSE(host.Ended());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载失败!\n请重新下载!");
  EXPECT_EQ(ui.Boxes()[0].owner, cv::BoxOwner::MainWindow);
  EXPECT_EQ(services.BrowserLog(), std::vector<std::wstring>{cv::kServicePageUrl});
  EXPECT_EQ(ui.Pictures(), cv::kStartDownloadPictures);
  EXPECT_EQ(ui.Text(kStatusLabel), L"");
  EXPECT_FALSE(session->phase.EveryFileInPlace());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), dir);  // a next run goes on with it
  EXPECT_EQ(session->statusLog.Get(), L"SDE");
  const cv::DigestRecord record = cv::DigestRecord::Load(dir);
  EXPECT_FALSE(record.Find(L"Setup.exe", *cv::StampOf(dir + L"Setup.exe")));
  EXPECT_TRUE(record.Find(L"a.bin", *cv::StampOf(dir + L"a.bin")));

  ASSERT_TRUE(ClearLog(server.url()));
  Press();
  ASSERT_TRUE(Finished());
  session->workers.WaitForAll();
  EXPECT_EQ(ReadAll(setupPath), setup);
  ASSERT_EQ(services.LaunchRecords().size(), 1u);
  EXPECT_EQ(services.LaunchRecords()[0].program, dir + L"Setup.exe");
  EXPECT_EQ(services.LaunchRecords()[0].commandLine, L"\"" + dir + L"Setup.exe\" /S");
  EXPECT_TRUE(services.LaunchRecords()[0].held);
  EXPECT_EQ(RequestsFor("/update.txt").size(), 1u);
  EXPECT_TRUE(RequestsFor("/game/a.bin").empty());
  EXPECT_EQ(Methods(RequestsFor("/game/Setup.exe")), "HEAD GET");
  EXPECT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(session->statusLog.Get(), L"SDERDI");
}

// What stands where the listed installer should be when it is to start:
// nothing of it is ever started. A file another program holds open is told
// as a file in use, and the next press tries again; anything else is told as
// a download to do again, and the next press checks the folder again.
struct NotListedCase {
  const char* name;
  enum { OtherBytes, Gone, Folder, Link, HeldOpen } stands;
  bool fetchedOnNextPress;
};

void PrintTo(const NotListedCase& c, std::ostream* os) { *os << c.name; }

class InstallerNotListed : public DownloadTest, public ::testing::WithParamInterface<NotListedCase> {};

TEST_P(InstallerNotListed, IsNeverStarted) {
  const NotListedCase& c = GetParam();
  const std::wstring dir = Folder(driveC / "game");
  const auto setupPath = driveC / "game" / "Setup.exe";
  const std::string setup = Serve("Setup.exe", 3000, 81);
  PublishManifest({Entry("Setup.exe", setup)});
  WriteAll(setupPath, setup);
  session->downloadDir.Set(dir);
  RunCheck();
  ASSERT_EQ(session->CurrentPhase(), cv::Phase::Complete);
  switch (c.stands) {
    case NotListedCase::OtherBytes:
      WriteAll(setupPath, setup + "x");
      break;
    case NotListedCase::Gone:
      std::filesystem::remove(setupPath);
      break;
    case NotListedCase::Folder:
      std::filesystem::remove(setupPath);
      std::filesystem::create_directory(setupPath);
      break;
    case NotListedCase::Link:
      // Never followed, even to the listed bytes.
      WriteAll(base / "elsewhere" / "Setup.exe", setup);
      std::filesystem::remove(setupPath);
      std::filesystem::create_symlink(base / "elsewhere" / "Setup.exe", setupPath);
      break;
    case NotListedCase::HeldOpen:
      services.LockFile(dir + L"Setup.exe", true);
      break;
  }
  Press();
  EXPECT_TRUE(services.Launches().empty());
  EXPECT_FALSE(host.Ended());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  if (c.stands == NotListedCase::HeldOpen) {
    EXPECT_EQ(ui.Boxes()[0].text, L"请关闭正在使用" + dir + L"Setup.exe文件的程序后重试!");
    EXPECT_EQ(session->CurrentPhase(), cv::Phase::Complete);
    services.LockFile(dir + L"Setup.exe", false);
    Press();
  } else {
    EXPECT_EQ(ui.Boxes()[0].text, L"下载失败!\n请重新下载!");
    EXPECT_EQ(session->CurrentPhase(), cv::Phase::CheckAgain);
    if (!c.fetchedOnNextPress) return;
    Press();
    ASSERT_TRUE(Finished());
    EXPECT_EQ(ReadAll(setupPath), setup);
  }
  EXPECT_TRUE(host.Ended());
  ASSERT_EQ(services.LaunchRecords().size(), 1u);
  EXPECT_TRUE(services.LaunchRecords()[0].held);
}

// clang-format off
const NotListedCase kNotListedCases[] = {
  {"OtherBytes", NotListedCase::OtherBytes, true},
  {"Gone", NotListedCase::Gone, true},
  {"FolderInItsPlace", NotListedCase::Folder, false},
  {"LinkToTheListedBytes", NotListedCase::Link, false},
  {"HeldOpenByAnotherProgram", NotListedCase::HeldOpen, false},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, InstallerNotListed, ::testing::ValuesIn(kNotListedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a download whose installer was then refused, the folder vanishes: the
// press resets it, the next one asks for a folder, and the chosen folder's
// check leaves the window ready, so that the press after it downloads
// there (the ended download worker is no download that runs).
TEST_F(DownloadTest, FolderChosenAfterTheRefusedInstallersFolderVanishedIsDownloadedInto) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 3000, 95);
  PublishManifest({Entry("Setup.exe", setup)});
  bool replaced = false;
  ui.onText = [&](int id, const std::wstring& text) {
    if (id != kStatusLabel || text != cv::CountdownText(5) || replaced) return;
    replaced = true;
    WriteAll(driveC / "game" / "Setup.exe", setup + "x");
  };
  CheckAndStart(dir);
  ASSERT_TRUE(Eventually([&] { return session->CurrentPhase() == cv::Phase::CheckAgain; }));
  session->workers.WaitForAll();
  ui.onText = nullptr;
  ASSERT_TRUE(session->downloadThread.Get()) << "the ended worker's handle is kept";

  std::filesystem::remove_all(driveC / "game");
  Press();
  EXPECT_EQ(session->CurrentPhase(), cv::Phase::NoFolder);
  const std::wstring chosen = Folder(driveD / "picked");
  services.SetBrowseAnswer(chosen.substr(0, chosen.size() - 1));
  ui.AnswerNext(cv::kIdOk);
  Press();
  ASSERT_TRUE(session->checkThread.Get());
  session->checkThread.Get()->Wait();
  EXPECT_EQ(session->CurrentPhase(), cv::Phase::Ready);
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveD / "picked" / "Setup.exe"), setup);
  ASSERT_EQ(services.LaunchRecords().size(), 1u);
  EXPECT_EQ(services.LaunchRecords()[0].program, chosen + L"Setup.exe");
}

// A press during the countdown that finds the installer replaced ends the
// countdown there: no further countdown text, and its end neither starts
// the installer nor begins the check that the next press begins.
TEST_F(DownloadTest, PressDuringTheCountdownThatFindsTheInstallerReplacedEndsIt) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 3000, 91);
  PublishManifest({Entry("Setup.exe", setup)});
  services.SetFastSleep(false);
  CheckAndStart(dir);
  ASSERT_TRUE(Eventually([&] { return ui.Text(kStatusLabel) == cv::CountdownText(5); }));
  WriteAll(driveC / "game" / "Setup.exe", setup + "x");
  ui.AsUiThread([&] { Press(); });
  ASSERT_EQ(ui.Boxes().size(), 1u);
  const std::size_t eventsAtTheBox = ui.Events().size();
  session->workers.WaitForAll();  // the countdown's worker ends by itself
  EXPECT_TRUE(services.Launches().empty());
  EXPECT_EQ(session->CurrentPhase(), cv::Phase::CheckAgain);
  EXPECT_FALSE(session->checkThread.Get());
  const auto events = ui.Events();
  for (std::size_t i = eventsAtTheBox; i < events.size(); ++i) {
    EXPECT_EQ(events[i].find(L"秒后启动安装程序"), std::wstring::npos) << i;
  }
}

// The percentage follows what is on disk of the known total: a transfer that
// starts the file again from byte 0 takes back what the check counted for
// it, and a file whose size the server does not tell leaves the bar alone.
struct PercentCase {
  const char* name;
  std::vector<std::pair<std::string, std::size_t>> files;  // served and listed in this order
  enum { None, Unrelated, Prefix } partial;  // the first file's partial file (with its sidecar)
  std::size_t partialBytes;
  const char* faults;  // paced, so that the window's refreshes see the transfers go
  // The percent label's texts, as the window's refreshes catch them: every
  // one at least `atLeast`, the first at most `firstAtMost`; after the first
  // they only rise, and the download ends at "100%".
  int atLeast;
  int firstAtMost;
};

void PrintTo(const PercentCase& c, std::ostream* os) { *os << c.name; }

class PercentSteps : public DownloadTest, public ::testing::WithParamInterface<PercentCase> {};

TEST_P(PercentSteps, FollowWhatIsOnDisk) {
  const PercentCase& c = GetParam();
  const std::wstring dir = Folder(driveC / "game");
  std::vector<std::string> entries;
  std::uint32_t seed = 1;
  std::string first;
  for (const auto& [rel, size] : c.files) {
    const std::string content = Serve(rel, size, seed++);
    if (first.empty()) first = content;
    entries.push_back(Entry(rel, content));
  }
  PublishManifest(entries);
  if (c.partial != PercentCase::None) {
    const std::string rel = c.files.front().first;
    WriteAll(driveC / "game" / (rel + ".tmp"), c.partial == PercentCase::Prefix ? first.substr(0, c.partialBytes)
                                                                                 : TestContent(c.partialBytes, 99));
    WriteAll(driveC / "game" / (rel + ".des"), Md5Hex(first));
  }
  ASSERT_TRUE(SetFaults(server.url(), c.faults));
  services.SetAutoTick(true);
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  std::vector<std::wstring> percents;
  for (const auto& e : ui.Events()) {
    if (e == RecordingSurface::TextEvent(kStatusLabel, L"下载完成!")) break;
    if (auto t = RecordingSurface::TextOf(e, kPercentLabel)) percents.push_back(*t);
  }
  ASSERT_GT(percents.size(), 1u);
  EXPECT_LE(std::stoi(percents.front()), c.firstAtMost);
  for (const std::wstring& p : percents) EXPECT_GE(std::stoi(p), c.atLeast) << std::string(p.begin(), p.end());
  EXPECT_EQ(ui.Text(kPercentLabel), L"100%");
  for (std::size_t i = 1; i < percents.size(); ++i) {
    EXPECT_LE(std::stoi(percents[i - 1]), std::stoi(percents[i])) << "the texts only rise after the take-back";
  }
  EXPECT_EQ(ui.Pos(), 100);
}

// clang-format off
const PercentCase kPercentCases[] = {
  // The check counts the partial file (50%); the answers carry no length, and
  // the transfer goes on from the partial file's length all the same.
  {"ChunkedAnswerContinuesACountedPartialFile", {{"a.bin", 2000000}}, PercentCase::Prefix, 1000000,
   R"([{"path":"/game/a.bin","skip":1,"chunked":true,"rate":4000000}])", 50, 100},
  {"WholeAnswerToARangeRestartsFromZero", {{"a.bin", 2000000}}, PercentCase::Unrelated, 1000000,
   R"([{"path":"/game/a.bin","when_range":true,"ignore_range":true,"rate":4000000}])", 0, 20},
  {"ResumedPartialFileKeepsItsShare", {{"a.bin", 2000000}}, PercentCase::Prefix, 1000000,
   R"([{"path":"/game/a.bin","when_range":true,"rate":4000000}])", 50, 100},
  {"FileOfUnknownSizeLeavesTheBar", {{"a.bin", 1000000}, {"b.bin", 1000000}}, PercentCase::None, 0,
   R"([{"path":"/game/a.bin","chunked":true,"rate":4000000},{"path":"/game/b.bin","when_range":true,"rate":4000000}])",
   0, 20},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, PercentSteps, ::testing::ValuesIn(kPercentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A transfer that starts a counted partial file again from byte 0 shows the
// bytes taken back by itself, without the window's timer, and before they
// leave the disk: the percentage never shows more than is there.
TEST_F(DownloadTest, TakeBackIsShownBeforeTheBytesGo) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 2000000);
  PublishManifest({Entry("a.bin", a)});
  const std::filesystem::path partial = driveC / "game" / "a.bin.tmp";
  WriteAll(partial, TestContent(1000000, 99));
  WriteAll(driveC / "game" / "a.bin.des", Md5Hex(a));
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/a.bin","when_range":true,"ignore_range":true}])"));
  StopProgressTimer();
  std::vector<std::pair<std::wstring, std::uintmax_t>> shown;  // percent text, partial file's size then
  ui.onText = [&](int id, const std::wstring& text) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(partial, ec);
    if (id == kPercentLabel) shown.emplace_back(text, ec ? 0 : size);
  };
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), std::make_pair(std::wstring(L"0%"), std::uintmax_t{1000000}));
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
}

// A transfer blocked in a read shows 0 KB/s after 2 s without data, once;
// when data comes again, its speed shows again.
TEST_F(DownloadTest, StalledTransferShowsZeroSpeed) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string big = Serve("big.bin", 3 * 1024 * 1024);
  PublishManifest({Entry("big.bin", big)});
  // After the stall the rest comes paced, so that its speed can be seen.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/big.bin","when_range":true,"stall":3,"stall_after":65536,)"
                                      R"("rate":1048576,"once":true}])"));
  services.SetTickCount(5000);
  CheckAndStart(dir);
  // The first chunk is in; the rest waits 3 s on the server.
  static_assert(cv::kFirstReadSize == 65536);
  ASSERT_TRUE(Eventually([&] { return session->totals.present.load() == cv::kFirstReadSize; }));
  EXPECT_NE(ui.Text(kStatusLabel), L"速度:0KB/s");
  services.SetTickCount(5000 + 2000);
  ASSERT_TRUE(Eventually([&] { return ui.Text(kStatusLabel) == L"速度:0KB/s"; }, 2500));
  EXPECT_EQ(std::filesystem::file_size(driveC / "game" / "big.bin.tmp"), cv::kFirstReadSize);
  // Data again; a second later by the tick count its speed shows.
  ASSERT_TRUE(Eventually([&] { return session->totals.present.load() > cv::kFirstReadSize; }, 5000));
  services.SetTickCount(5000 + 3000);
  ASSERT_TRUE(Eventually([&] { return ui.Text(kStatusLabel) != L"速度:0KB/s"; }, 2500));
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "big.bin"), big);
  std::vector<std::wstring> status;
  for (const auto& e : ui.Events()) {
    if (auto t = RecordingSurface::TextOf(e, kStatusLabel)) status.push_back(*t);
  }
  const auto zero = std::find(status.begin(), status.end(), L"速度:0KB/s");
  ASSERT_NE(zero, status.end());
  EXPECT_EQ(std::count(status.begin(), status.end(), L"速度:0KB/s"), 1);
  ASSERT_NE(zero + 1, status.end());
  const std::wstring after = *(zero + 1);
  EXPECT_EQ(after.rfind(L"速度:", 0), 0u) << std::string(after.begin(), after.end());
  EXPECT_EQ(after.substr(after.size() - 4), L"KB/s") << std::string(after.begin(), after.end());
}

// A file placed after its download is in the folder's digest record.
TEST_F(DownloadTest, PlacedFileIsRecordedWithItsDigest) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("sub\\a.bin", 30000, 8);
  PublishManifest({Entry("sub\\a.bin", a), Entry("Setup.exe", Serve("Setup.exe", 100))});
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  const auto stamp = cv::StampOf(dir + L"sub\\a.bin");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(cv::DigestRecord::Load(dir).Find(L"sub\\a.bin", *stamp), Md5Hex(a));
  EXPECT_EQ(cv::DigestRecord::Load(dir).Size(), 2u);
}

// A line whose 32 characters after the comma are not the lowercase digest
// (uppercase, short, with other text) is no entry: the file is never
// fetched, never placed unverified, and the rest installs.
TEST_F(DownloadTest, LineWithoutAUsableDigestIsNeverFetched) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 100);
  const std::string a = Serve("a.bin", 1000, 2), b = Serve("b.bin", 1000, 3), c = Serve("c.bin", 1000, 4);
  std::string upper = Md5Hex(a);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  PublishManifest({Entry("Setup.exe", setup), "a.bin," + upper, "b.bin," + Md5Hex(b).substr(0, 8),
                   "c.bin,x" + Md5Hex(c)});
  CheckAndStart(dir);
  EXPECT_EQ(List().size(), 1u);
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(services.Launches(), std::vector<std::wstring>{L"\"" + dir + L"Setup.exe\""});
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    EXPECT_FALSE(std::filesystem::exists(driveC / "game" / name)) << name;
    EXPECT_TRUE(RequestsFor(std::string("/game/") + name).empty()) << name;
  }
}

// Names that Windows folds together are one file: the first line of a name
// wins, a device name or a dotted name is passed over, a slash makes a
// folder; everything installs after one press, without a message box.
TEST_F(DownloadTest, NamesThatWindowsFoldsTogetherInstallAfterOnePress) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 100);
  const std::string big = Serve("data\\big.pak", 2 * 1024 * 1024, 2), c = Serve("c.pak", 1024 * 1024, 3),
                    d = Serve("newdir/d.pak", 5000, 4), a = Serve("a.pak", 3000, 5);
  PublishManifest({Entry("Setup.exe", setup), Entry("data\\big.pak", big), Entry("DATA\\BIG.PAK", big),
                   Entry("c.pak", c), Entry("c.pak", "another c"), Entry("a.pak", a), Entry("a.pak.", "another a"),
                   Entry("nul.wav", "x"), Entry("newdir/d.pak", d), Entry("c.pak.tmp", "x")});
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(services.Launches(), std::vector<std::wstring>{L"\"" + dir + L"Setup.exe\""});
  EXPECT_EQ(ReadAll(driveC / "game" / "data" / "big.pak"), big);
  EXPECT_EQ(ReadAll(driveC / "game" / "c.pak"), c);
  EXPECT_EQ(ReadAll(driveC / "game" / "a.pak"), a);
  EXPECT_EQ(ReadAll(driveC / "game" / "newdir" / "d.pak"), d);
  EXPECT_TRUE(RequestsFor("/game/nul.wav").empty());
  EXPECT_TRUE(RequestsFor("/game/c.pak.tmp").empty());
  std::vector<std::string> left;
  for (const auto& p : std::filesystem::recursive_directory_iterator(driveC / "game")) {
    if (p.is_regular_file()) left.push_back(p.path().lexically_relative(driveC / "game").string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Setup.exe", "a.pak", "c.pak", "cvdigest.dat", "data/big.pak",
                                            "newdir/d.pak"}));
}

TEST_F(DownloadTest, SidecarThatCannotBeWrittenParksWithTheFolderMessage) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 1024 * 1024);  // large enough to keep a sidecar
  PublishManifest({Entry("a.bin", a)});
  session->downloadDir.Set(dir);
  RunCheck();
  std::filesystem::create_directories(driveC / "game" / "a.bin.des");  // a folder in the way
  Press();
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, dir + L"a.bin.des是一个文件夹!\n请移走或重命名该文件夹后重试!");
  EXPECT_EQ(session->statusLog.Get(), L"SE");
  EXPECT_TRUE(RequestsFor("/game/a.bin").size() == 1);  // nothing transferred
  std::filesystem::remove(driveC / "game" / "a.bin.des");
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
}

// A file system of its own for one test (tmpfs), so that a write can find
// the disk full; unmounted at the end. Needs the right to mount.
class SmallDisk {
 public:
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  explicit SmallDisk(const std::filesystem::path& at) : m_at(at) { std::filesystem::create_directories(at); }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  bool Mount(const char* size) {
    m_mounted = ::mount("tmpfs", m_at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    return m_mounted;
  }
  bool Grow(const char* size) {
    return ::mount("tmpfs", m_at.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }

 private:
  std::filesystem::path m_at;
  bool m_mounted = false;
};

// What stands in the way of a game file, each told with a true text: the
// worker parks, nothing of the player's is deleted (folders above all), and
// the press after the obstacle has gone finishes the download. A read-only
// outdated copy is no obstacle: it is replaced at once.
struct ObstacleCase {
  const char* name;
  enum Kind {
    ReadOnlyOldCopy,     // an outdated a.bin with no write permission
    FolderAtFile,        // a folder a.bin holding a file of the player's
    EmptyFolderAtFile,   // an empty folder a.bin
    FolderAtPartial,     // a folder a.bin.tmp holding a file
    FolderAtStalePartial,  // the same, with a sidecar of another digest (deleted first)
    PartialHeldOpen,     // a.bin.tmp locked by another process
    DiskFull,            // the download folder on a 64 KiB file system
  } kind;
  // The box's text for the folder `dir`; nullptr: no box at all.
  std::wstring (*text)(const std::wstring& dir);
  bool told;  // with the service page and "E" (a failed transfer), or the box alone (a file in the way)
};

void PrintTo(const ObstacleCase& c, std::ostream* os) { *os << c.name; }

class LocalObstacles : public DownloadTest, public ::testing::WithParamInterface<ObstacleCase> {
 protected:
  void TearDown() override {
    if (m_held >= 0) ::close(m_held);
    DownloadTest::TearDown();
  }
  int m_held = -1;
};

TEST_P(LocalObstacles, AreToldAndTheNextPressGoesOn) {
  const ObstacleCase& c = GetParam();
  const auto game = (c.kind == ObstacleCase::DiskFull ? driveC / "small" : driveC) / "game";
  SmallDisk small(driveC / "small");
  if (c.kind == ObstacleCase::DiskFull && !small.Mount("64k")) GTEST_SKIP() << "cannot mount a small file system here";
  const std::wstring dir = Folder(game);
  const std::string a = Serve("a.bin", 200000, 31);
  PublishManifest({Entry("a.bin", a)});
  const auto file = game / "a.bin";
  const auto partial = game / "a.bin.tmp";
  const auto moved = driveC / "moved";
  switch (c.kind) {
    case ObstacleCase::ReadOnlyOldCopy:
      WriteAll(file, "an older version");
      std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
      break;
    case ObstacleCase::FolderAtFile:
      WriteAll(file / "mine.txt", "the player's");
      break;
    case ObstacleCase::EmptyFolderAtFile:
      std::filesystem::create_directories(file);
      break;
    case ObstacleCase::FolderAtStalePartial:
      WriteAll(game / "a.bin.des", Md5Hex("older version"));
      [[fallthrough]];
    case ObstacleCase::FolderAtPartial:
      WriteAll(partial / "mine.txt", "the player's");
      break;
    case ObstacleCase::PartialHeldOpen:
      WriteAll(partial, a.substr(0, 1000));
      m_held = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(m_held, 0);
      ASSERT_EQ(::flock(m_held, LOCK_EX | LOCK_NB), 0);
      break;
    case ObstacleCase::DiskFull:
      break;
  }
  CheckAndStart(dir);
  if (c.text == nullptr) {
    ASSERT_TRUE(Finished());
    EXPECT_TRUE(ui.Boxes().empty());
    EXPECT_EQ(ReadAll(file), a);
    EXPECT_EQ(session->statusLog.Get(), L"SDI");
    return;
  }
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, c.text(dir));
  EXPECT_EQ(ui.Boxes()[0].owner, cv::BoxOwner::MainWindow);
  EXPECT_EQ(ui.Pictures(), cv::kContinuePictures);
  EXPECT_EQ(ui.Text(kStatusLabel), L"下载暂停");
  EXPECT_EQ(services.BrowserLog().size(), c.told ? 1u : 0u);
  EXPECT_EQ(session->statusLog.Get(), c.told ? L"SE" : L"S");

  // Nothing of the player's was deleted; the obstacle goes, the press goes on.
  switch (c.kind) {
    case ObstacleCase::FolderAtFile:
    case ObstacleCase::EmptyFolderAtFile:
      ASSERT_TRUE(std::filesystem::is_directory(file));
      std::filesystem::rename(file, moved);
      break;
    case ObstacleCase::FolderAtPartial:
    case ObstacleCase::FolderAtStalePartial:
      ASSERT_TRUE(std::filesystem::is_directory(partial));
      std::filesystem::rename(partial, moved);
      break;
    case ObstacleCase::PartialHeldOpen:
      ::close(m_held);
      m_held = -1;
      break;
    case ObstacleCase::DiskFull:
      EXPECT_GT(std::filesystem::file_size(partial), 0u);
      ASSERT_TRUE(small.Grow("1m"));
      break;
    case ObstacleCase::ReadOnlyOldCopy:
      break;
  }
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(file), a);
  EXPECT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(session->statusLog.Get(), c.told ? L"SERDI" : L"SRDI");
  if (c.kind == ObstacleCase::FolderAtFile || c.kind == ObstacleCase::FolderAtPartial ||
      c.kind == ObstacleCase::FolderAtStalePartial) {
    EXPECT_EQ(ReadAll(moved / "mine.txt"), "the player's");
  }
}

// clang-format off
const ObstacleCase kObstacleCases[] = {
  {"ReadOnlyOldCopy", ObstacleCase::ReadOnlyOldCopy, nullptr, false},
  {"FolderAtFile", ObstacleCase::FolderAtFile,
   [](const std::wstring& dir) { return cv::FolderInPlaceText(dir + L"a.bin"); }, false},
  {"EmptyFolderAtFile", ObstacleCase::EmptyFolderAtFile,
   [](const std::wstring& dir) { return cv::FolderInPlaceText(dir + L"a.bin"); }, false},
  {"FolderAtPartial", ObstacleCase::FolderAtPartial,
   [](const std::wstring& dir) { return cv::FolderInPlaceText(dir + L"a.bin.tmp"); }, true},
  {"FolderAtStalePartial", ObstacleCase::FolderAtStalePartial,
   [](const std::wstring& dir) { return cv::FolderInPlaceText(dir + L"a.bin.tmp"); }, false},
  {"PartialHeldOpen", ObstacleCase::PartialHeldOpen,
   [](const std::wstring& dir) { return cv::FileInUseText(dir + L"a.bin.tmp"); }, true},
  {"DiskFull", ObstacleCase::DiskFull,
   [](const std::wstring&) { return std::wstring(L"磁盘空间不足!\n请释放空间!"); }, true},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, LocalObstacles, ::testing::ValuesIn(kObstacleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file of the player's where a folder of the game should be: the folder
// cannot be made, nothing can be written inside it, and the player is told
// which file cannot be written; the player's file stays.
TEST_F(DownloadTest, FileWhereAFolderShouldBeIsTold) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("sub\\a.bin", 2000, 33);
  PublishManifest({Entry("sub\\a.bin", a)});
  WriteAll(driveC / "game" / "sub", "the player's");
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"无法写入" + dir + L"sub\\a.bin.tmp文件!\n请检查该文件后重试!");
  EXPECT_EQ(session->statusLog.Get(), L"SE");
  EXPECT_EQ(ReadAll(driveC / "game" / "sub"), "the player's");
  std::filesystem::rename(driveC / "game" / "sub", driveC / "moved");
  std::filesystem::create_directories(driveC / "game" / "sub");
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "sub" / "a.bin"), a);
}

// A file rewritten behind the digest record with its size and last-write
// time kept (a patcher that keeps times) is read again by the next check and
// downloaded again: the player gets it repaired.
TEST_F(DownloadTest, FileChangedBehindTheRecordIsRepaired) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 50000, 41);
  const std::string b = Serve("b.bin", 50000, 42);
  PublishManifest({Entry("a.bin", a), Entry("b.bin", b)});
  WriteAll(driveC / "game" / "a.bin", a);
  WriteAll(driveC / "game" / "b.bin", b);
  session->downloadDir.Set(dir);
  RunCheck();
  ASSERT_TRUE(session->phase.EveryFileInPlace());
  ASSERT_EQ(cv::DigestRecord::Load(dir).Size(), 2u);

  const auto path = driveC / "game" / "b.bin";
  const auto before = cv::StampOf(dir + L"b.bin");
  const auto time = std::filesystem::last_write_time(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the change time's clock ticks in ms
  std::string patched = b;
  patched[25000] = static_cast<char>(patched[25000] ^ 0x5a);
  WriteAll(path, patched);
  std::filesystem::last_write_time(path, time);  // utimensat back
  const auto after = cv::StampOf(dir + L"b.bin");
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->size, before->size);
  ASSERT_EQ(after->writeTime, before->writeTime);

  // The player runs the program again.
  FreshProgramState(dir);
  CheckAndStart(dir);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(path), b);
  EXPECT_EQ(RequestsFor("/game/a.bin").size(), 0u);
  EXPECT_FALSE(RequestsFor("/game/b.bin").empty());
  EXPECT_EQ(session->statusLog.Get(), L"SDI");
}

TEST_F(DownloadTest, FailedRenameKeepsTheCompletePartialFile) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 1000);
  PublishManifest({Entry("a.bin", a)});
  services.LockFile(dir + L"a.bin", true);
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin.tmp"), a);
  services.LockFile(dir + L"a.bin", false);
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "a.bin.tmp"));
}

TEST_F(DownloadTest, CompletePartialFileLeftBeforeTheRenameIsFinished) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 1000);
  WriteAll(driveC / "game" / "a.bin.tmp", a);
  WriteAll(driveC / "game" / "a.bin.des", Md5Hex(a));
  PublishManifest({Entry("a.bin", a)});
  session->downloadDir.Set(dir);
  RunCheck();
  EXPECT_EQ(session->totals.needed.load(), 0u);
  EXPECT_FALSE(session->phase.EveryFileInPlace());  // a file is missing: never the installer yet
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  EXPECT_EQ(RequestsFor("/game/a.bin").size(), 1u);  // the size query; the complete file needs no request
}

TEST_F(DownloadTest, RestoredFolderStartsByItselfWithB) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 1000);
  PublishManifest({Entry("a.bin", a)});
  services.SetRegistryValue(L"CV_TEST", dir);
  cv::StartupFolderChoice(*session);
  EXPECT_EQ(session->autoStart.load(), 1);
  EXPECT_EQ(ui.Text(kFolderLabel), L"保存路径:" + dir);
  RunCheck();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(session->statusLog.Get(), L"BDI");
  EXPECT_EQ(host.Reports().front(), L"B");
}

// The start command's paths that do not need a transfer.
TEST_F(DownloadTest, StartCommandWithoutFolderAsksForOne) {
  ui.AnswerNext(cv::kIdCancel);
  Press();
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"请先选择下载路径");
  EXPECT_EQ(ui.Boxes()[0].caption, std::optional<std::wstring>(cv::kAppName));
  EXPECT_EQ(ui.Boxes()[0].buttons, cv::kMbOkCancel);
  EXPECT_FALSE(session->checkThread.Get());

  // OK opens the folder browser; a chosen folder starts a new check.
  const std::string a = Serve("a.bin", 10);
  PublishManifest({Entry("a.bin", a)});
  const auto chosen = driveD / "picked";
  std::filesystem::create_directories(chosen);
  services.SetBrowseAnswer(W(chosen.string()));
  ui.AnswerNext(cv::kIdOk);
  Press();
  ASSERT_TRUE(session->checkThread.Get());
  session->checkThread.Get()->Wait();
  EXPECT_EQ(session->downloadDir.Get(), W(chosen.string()) + L"\\");
  EXPECT_TRUE(session->phase.Checked());
}

TEST_F(DownloadTest, StartCommandWithVanishedFolderResetsIt) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 10);
  PublishManifest({Entry("a.bin", a)});
  session->downloadDir.Set(dir);
  RunCheck();
  services.SetRegistryValue(L"CV_TEST", dir);
  std::filesystem::remove_all(driveC / "game");
  Press();
  EXPECT_TRUE(session->downloadDir.Get().empty());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载路径不存在!\n请重新选择下载路径!");
  EXPECT_EQ(ui.Boxes()[0].buttons, cv::kMbOk);
  EXPECT_TRUE(ui.Get(cv::kFolderButton).enabled);
  EXPECT_TRUE(ui.Get(kStartButton).enabled);
  EXPECT_FALSE(session->downloadThread.Get());
}

TEST_F(DownloadTest, PressBeforeTheObserverExistsOnlyMarksThePause) {
  session->downloadDir.Set(Folder(driveC / "game"));
  // A worker exists but has not published its observer yet.
  ASSERT_TRUE(session->phase.CheckFinished(false));
  ASSERT_TRUE(session->phase.DownloadStarted());
  session->downloadThread.Set(cv::Worker::Start(session->workers, [] {}));
  Press();
  EXPECT_EQ(session->CurrentPhase(), cv::Phase::Paused);
  EXPECT_EQ(session->statusLog.Get(), L"");
  Press();  // takes the wake path
  EXPECT_EQ(session->CurrentPhase(), cv::Phase::Downloading);
  EXPECT_EQ(ui.Pictures(), cv::kPausePictures);
  EXPECT_EQ(ui.Text(kStatusLabel), L"");
  EXPECT_EQ(session->statusLog.Get(), L"R");
}

TEST_F(DownloadTest, CloseStopsAParkedWorkerAndEndsWithC) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 300000);
  PublishManifest({Entry("a.bin", a)});
  // A dropped connection, then an answer that is not tried again.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/a.bin","when_range":true,"drop_after":1000,"once":true},)"
                                      R"({"path":"/game/a.bin","when_range":true,"status":404}])"));
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  ui.AnswerNext(cv::kIdOk);
  cv::OnCloseButton(*session);
  EXPECT_TRUE(host.Ended());
  session->workers.WaitForAll();  // the worker has ended, not stayed parked
  EXPECT_EQ(session->statusLog.Get(), L"SEC");
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), dir);  // kept for the next run
  EXPECT_TRUE(std::filesystem::exists(driveC / "game" / "a.bin.tmp"));
}

// The close command deletes the manifests of the download folder, never the
// copies in the program's own (current) folder; a cancelled question changes
// nothing.
TEST_F(DownloadTest, CloseDeletesOnlyTheDownloadFoldersManifests) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const auto program = base / "program";
  std::filesystem::create_directories(program);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(program);
  for (const char* name : {"update.txt", "setup.txt"}) {
    WriteAll(program / name, "program's own");
    WriteAll(driveC / "game" / name, "fetched");
  }

  ui.AnswerNext(cv::kIdCancel);
  cv::OnCloseButton(*session);
  EXPECT_FALSE(session->stop.Requested());
  EXPECT_FALSE(ui.Hidden());
  EXPECT_TRUE(std::filesystem::exists(driveC / "game" / "update.txt"));
  EXPECT_TRUE(host.Reports().empty());

  ui.AnswerNext(cv::kIdOk);
  cv::OnCloseButton(*session);
  EXPECT_TRUE(host.Ended());
  std::filesystem::current_path(old);
  ASSERT_EQ(ui.Boxes().size(), 2u);
  for (const auto& box : ui.Boxes()) {
    EXPECT_EQ(box.text, L"下载未完成,是否仍要关闭?");
    EXPECT_EQ(box.caption, std::optional<std::wstring>(L"关闭"));
    EXPECT_EQ(box.buttons, cv::kMbOkCancel);
  }
  for (const char* name : {"update.txt", "setup.txt"}) {
    EXPECT_EQ(ReadAll(program / name), "program's own") << name;
    EXPECT_FALSE(std::filesystem::exists(driveC / "game" / name)) << name;
  }
  EXPECT_TRUE(ui.Hidden());
  EXPECT_EQ(host.Reports(), std::vector<std::wstring>{L"C"});
}

// Closing while a check or a transfer runs: the close waits for the worker to
// stop at its next step (so no worker holds or writes a file afterwards),
// deletes the download folder's manifests, keeps the partial file and the
// saved folder, and ends with "C". The window's end without the close
// command (CloseProgram, no question) takes the same steps.
struct CloseCase {
  const char* name;
  bool duringCheck;
  bool ask;
};

class ClosingTest : public DownloadTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ClosingTest, StopsTheRunningWorkerFirst) {
  const CloseCase& c = GetParam();
  ui.AnswerNext(cv::kIdOk);
  const std::wstring dir = Folder(driveC / "game");
  std::vector<std::string> entries;
  for (int i = 0; i < 12; ++i) {
    const std::string rel = "f" + std::to_string(i) + ".bin";
    entries.push_back(Entry(rel, Serve(rel, 1000, static_cast<std::uint32_t>(i))));
  }
  entries.push_back(Entry("big.bin", Serve("big.bin", 6 * 1024 * 1024, 99)));
  PublishManifest(entries);
  const auto partial = driveC / "game" / "big.bin.tmp";
  if (c.duringCheck) {
    // Every size query takes a while; the manifests pass at once.
    ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"*","latency":0.2,"skip":2}])"));
    session->downloadDir.Set(dir);
    StartCheckThread();
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(driveC / "game" / "update.txt"); }));
    ASSERT_TRUE(Eventually([&] { return Requests(server.url()).size() >= 4; }));
  } else {
    ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/big.bin","when_range":true,"rate":1000000}])"));
    CheckAndStart(dir);
    ASSERT_TRUE(Eventually(
        [&] { return std::filesystem::exists(partial) && std::filesystem::file_size(partial) >= 1024 * 1024; }));
  }
  if (c.ask) {
    cv::OnCloseButton(*session);
  } else {
    cv::CloseProgram(*session);
  }
  EXPECT_TRUE(host.Ended());
  EXPECT_TRUE(session->workers.WaitForAllFor(0));  // no worker outlived the close
  EXPECT_EQ(ui.Boxes().size(), c.ask ? 1u : 0u);
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "update.txt"));
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "setup.txt"));
  EXPECT_TRUE(ui.Hidden());
  if (c.duringCheck) {
    EXPECT_FALSE(session->phase.Checked());
    EXPECT_EQ(session->statusLog.Get(), L"C");
  } else {
    EXPECT_EQ(session->statusLog.Get(), L"SC");
    EXPECT_EQ(services.Registry().at(L"CV_TEST"), dir);  // the next run resumes
    EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "big.bin"));
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GE(kept, 1024u * 1024u);
    EXPECT_LT(kept, 6u * 1024u * 1024u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosingTest,
                         ::testing::Values(CloseCase{"CheckCloseCommand", true, true},
                                           CloseCase{"CheckWindowEndedOtherwise", true, false},
                                           CloseCase{"TransferCloseCommand", false, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

// An exception deep inside a worker never ends the process from the worker:
// in the check it ends the program through the UI thread like a failed
// manifest fetch; in the download it is told like a network failure and the
// next press goes on with the same file.
TEST_F(DownloadTest, UnexpectedFailureInTheCheckEndsLikeAFailedFetch) {
  const std::wstring dir = Folder(driveC / "game");
  PublishManifest({Entry("Setup.exe", Serve("Setup.exe", 100))});
  session->downloadDir.Set(dir);
  services.ThrowFromFetch(1);
  cv::Session& s = *session;
  cv::Worker::Start(s.workers, [&s] { cv::UpdateCheckThread(s); }, [&s] {
    s.mainWindow.load()->RunOnUiThread([&s] { cv::EndWithMessage(s, L"x", true); });
  })->Wait();
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"x");
  EXPECT_TRUE(host.Ended());

  // The check's own worker start names the failed-fetch message.
  ui.ClearBoxes();
  services.ThrowFromFetch(1);
  std::shared_ptr<cv::Worker> w = cv::StartCheckWorker(*session);
  ASSERT_TRUE(w);
  w->Wait();
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"读取配置文件失败!\n请检查网络连接!");
  EXPECT_EQ(ui.Boxes()[0].owner, cv::BoxOwner::None);
  EXPECT_TRUE(ui.Hidden());
}

TEST_F(DownloadTest, UnexpectedFailureOfOneFileIsToldAndThePressGoesOn) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string a = Serve("a.bin", 20000, 3);
  PublishManifest({Entry("a.bin", a), Entry("Setup.exe", Serve("Setup.exe", 100))});
  services.ThrowFromRename(1);
  CheckAndStart(dir);
  ASSERT_TRUE(Parked());
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"下载失败!\n请检查网络连接后重试!");
  EXPECT_EQ(services.BrowserLog().size(), 1u);
  Press();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(driveC / "game" / "a.bin"), a);
  EXPECT_EQ(session->statusLog.Get(), L"SERDI");
}

// Several transfers at once: the first `connections` files of the manifest
// are requested together, and no more than that. Every file's answer waits
// on the server, so no transfer can move on to another file before the pause.
struct OverlapCase {
  const char* name;
  int connections;
  int files;
  int expectedAtOnce;
};

void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

class TransfersAtOnce : public DownloadTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(TransfersAtOnce, AreTheFirstFilesOfTheManifest) {
  const OverlapCase& c = GetParam();
  const std::wstring dir = Folder(driveC / "game");
  std::vector<std::string> entries, contents;
  std::string rules = "[";
  for (int i = 0; i < c.files; ++i) {
    const std::string rel = "f" + std::to_string(i) + ".bin";
    contents.push_back(Serve(rel, 20000, static_cast<std::uint32_t>(i + 1)));
    entries.push_back(Entry(rel, contents.back()));
    rules += std::string(i ? "," : "") + R"({"path":"/game/)" + rel + R"(","method":"GET","stall":30})";
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), rules + "]"));
  session->config.connections = c.connections;
  CheckAndStart(dir);
  auto requested = [&] {
    std::set<std::string> files;
    for (const auto& r : Requests(server.url())) {
      if (r.method == "GET" && r.path.rfind("/game/", 0) == 0) files.insert(r.path);
    }
    return files;
  };
  ASSERT_TRUE(Eventually([&] { return static_cast<int>(requested().size()) >= c.expectedAtOnce; }));
  Press();  // pause: every waiting transfer stops
  ASSERT_TRUE(Parked());
  std::set<std::string> expected;
  for (int i = 0; i < c.expectedAtOnce; ++i) expected.insert("/game/f" + std::to_string(i) + ".bin");
  EXPECT_EQ(requested(), expected);
  EXPECT_TRUE(ui.Boxes().empty());

  ASSERT_TRUE(SetFaults(server.url(), "[]"));
  Press();
  ASSERT_TRUE(Finished());
  for (int i = 0; i < c.files; ++i) EXPECT_EQ(ReadAll(driveC / "game" / ("f" + std::to_string(i) + ".bin")), contents[i]);
  EXPECT_EQ(session->statusLog.Get(), L"SPRDI");
}

INSTANTIATE_TEST_SUITE_P(Table, TransfersAtOnce,
                         ::testing::Values(OverlapCase{"OneAtATime", 1, 3, 1}, OverlapCase{"ThreeOfSix", 3, 6, 3},
                                           OverlapCase{"MoreConnectionsThanFiles", 8, 5, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several transfers running when one of them fails, the player pauses or the
// program closes: every other transfer stops cleanly (its partial file kept,
// nothing under a final name that is not the manifest's), the player is told
// once, as with one transfer, the record on disk holds every placed file, and
// the next press (or the next run) resumes each partial file by Range.
struct StopCase {
  const char* name;
  enum Event {
    Pause,         // the start button, while three transfers run
    Close,         // the program ends, then runs again
    ServerError,   // the fourth file's answer is 500
    PartialInUse,  // the fourth file's partial file is held open by another program
    DiskFull,      // the folder's file system fills up
  } event;
  std::wstring (*text)(const std::wstring& dir);  // the one box; nullptr: none
  const wchar_t* lettersAtStop;
  const wchar_t* lettersAtEnd;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class TransfersStopTogether : public DownloadTest, public ::testing::WithParamInterface<StopCase> {
 protected:
  void TearDown() override {
    if (m_held >= 0) ::close(m_held);
    DownloadTest::TearDown();
  }
  int m_held = -1;
};

TEST_P(TransfersStopTogether, LosingNothingAndResumingByRange) {
  const StopCase& c = GetParam();
  SmallDisk small(driveC / "small");
  if (c.event == StopCase::DiskFull && !small.Mount("1m")) GTEST_SKIP() << "cannot mount a small file system here";
  const auto game = (c.event == StopCase::DiskFull ? driveC / "small" : driveC) / "game";
  const std::wstring dir = Folder(game);
  // The first file is small: when it is placed, the fourth starts while the
  // second and third are half-way.
  constexpr int kFiles = 6;
  std::vector<std::string> rels, contents, entries;
  std::string rules = "[";
  if (c.event == StopCase::ServerError) rules += R"({"path":"/game/f3.bin","method":"GET","status":500},)";
  for (int i = 0; i < kFiles; ++i) {
    rels.push_back("f" + std::to_string(i) + ".bin");
    contents.push_back(Serve(rels.back(), i == 0 ? 100000 : 600000, static_cast<std::uint32_t>(50 + i)));
    entries.push_back(Entry(rels.back(), contents.back()));
    rules += std::string(i ? "," : "") + R"({"path":"/game/)" + rels.back() + R"(","method":"GET","rate":100000})";
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), rules + "]"));
  const auto partialOf = [&](int i) { return game / (rels[i] + ".tmp"); };
  if (c.event == StopCase::PartialInUse) {
    WriteAll(partialOf(3), contents[3].substr(0, 1000));
    WriteAll(game / (rels[3] + ".des"), Md5Hex(contents[3]));
    m_held = ::open(partialOf(3).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(m_held, 0);
    ASSERT_EQ(::flock(m_held, LOCK_EX | LOCK_NB), 0);
  }
  session->config.connections = 3;
  CheckAndStart(dir);

  const auto halfWay = [&](int i) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(partialOf(i), ec);
    return !ec && n >= cv::kFirstReadSize;
  };
  if (c.event == StopCase::Pause || c.event == StopCase::Close) {
    ASSERT_TRUE(Eventually([&] { return halfWay(1) && halfWay(2) && halfWay(3); }));
    if (c.event == StopCase::Pause) {
      Press();
    } else {
      cv::CloseProgram(*session);
      EXPECT_TRUE(host.Ended());
      EXPECT_TRUE(session->workers.WaitForAllFor(0));  // no transfer outlived the close
    }
  }
  if (c.event != StopCase::Close) ASSERT_TRUE(Parked());
  EXPECT_EQ(session->statusLog.Get(), c.lettersAtStop);
  const auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), c.text ? 1u : 0u);
  if (c.text) EXPECT_EQ(boxes[0].text, c.text(dir));

  // What is on disk now: final names hold the manifest's bytes, partial
  // files a prefix of them, and the record every placed file (a full disk
  // takes no record either: it is written at the next stop).
  const cv::DigestRecord record = cv::DigestRecord::Load(dir);
  std::vector<std::uintmax_t> kept(kFiles, 0);
  int halfDone = 0;
  for (int i = 0; i < kFiles; ++i) {
    const auto final = game / rels[i];
    if (std::filesystem::exists(final)) {
      EXPECT_EQ(ReadAll(final), contents[i]) << rels[i];
      const auto stamp = cv::StampOf(dir + W(rels[i]));
      ASSERT_TRUE(stamp);
      if (c.event != StopCase::DiskFull) EXPECT_EQ(record.Find(W(rels[i]), *stamp), Md5Hex(contents[i])) << rels[i];
      continue;
    }
    if (!std::filesystem::exists(partialOf(i))) continue;
    const std::string bytes = ReadAll(partialOf(i));
    EXPECT_EQ(bytes, contents[i].substr(0, bytes.size())) << rels[i];
    kept[i] = bytes.size();
    if (i != 3 && !bytes.empty() && bytes.size() < contents[i].size()) ++halfDone;
  }
  EXPECT_GE(halfDone, 1) << "no other transfer was stopped half-way";

  ASSERT_TRUE(SetFaults(server.url(), "[]"));
  ASSERT_TRUE(ClearLog(server.url()));
  if (m_held >= 0) {
    ::close(m_held);
    m_held = -1;
  }
  if (c.event == StopCase::DiskFull) ASSERT_TRUE(small.Grow("16m"));
  if (c.event == StopCase::Close) {
    FreshProgramState(dir);
    session->config.connections = 3;
    CheckAndStart(dir);
    ASSERT_TRUE(Eventually([&] { return session->phase.EveryFileInPlace(); }, 60000));
    session->workers.WaitForAll();
  } else {
    Press();
    ASSERT_TRUE(Finished());
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(ReadAll(game / rels[i]), contents[i]) << rels[i];
    EXPECT_FALSE(std::filesystem::exists(partialOf(i))) << rels[i];
    if (kept[i] == 0 || kept[i] >= contents[i].size()) continue;
    const std::string from = "bytes=" + std::to_string(kept[i]) + "-";
    const auto reqs = RequestsFor("/game/" + rels[i]);
    EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const LoggedRequest& r) { return RangeOf(r).rfind(from, 0) == 0; }))
        << rels[i] << " not resumed from " << kept[i];
  }
  EXPECT_EQ(ui.Boxes().size(), c.text ? 1u : 0u);
  EXPECT_EQ(session->statusLog.Get(), c.lettersAtEnd);
}

// clang-format off
const StopCase kStopCases[] = {
  {"Pause", StopCase::Pause, nullptr, L"SP", L"SPRDI"},
  {"Close", StopCase::Close, nullptr, L"SC", L"SDI"},
  {"ServerErrorOnOneFile", StopCase::ServerError,
   [](const std::wstring&) { return std::wstring(L"下载失败!\n请检查网络连接后重试!"); }, L"SE", L"SERDI"},
  {"PartialFileInUse", StopCase::PartialInUse,
   [](const std::wstring& dir) { return cv::FileInUseText(dir + L"f3.bin.tmp"); }, L"SE", L"SERDI"},
  {"DiskFull", StopCase::DiskFull,
   [](const std::wstring&) { return std::wstring(L"磁盘空间不足!\n请释放空间!"); }, L"SE", L"SERDI"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, TransfersStopTogether, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvtest
