// The update check against the publisher test server, a recording window and
// fake drives and registry.
#include "workflow_fixture.h"

#include "platform/fs.h"

namespace cvtest {
namespace {

using cv::kFolderButton;
using cv::kFolderLabel;
using cv::kPercentLabel;
using cv::kStartButton;
using cv::kStatusLabel;

class CheckTest : public WorkflowTest {};

// The per-file decision, with the decided cases for stale partial files and
// failed size queries, as one table. Each row is one file of one manifest.
TEST_F(CheckTest, PerFileDecisionTable) {
  struct Row {
    const char* name;
    const char* local;       // "": missing; "same": identical; "other": different content
    std::size_t partial;     // bytes of a partial file (its prefix of the remote content); SIZE_MAX none
    const char* sidecar;     // nullptr: none; "same": this digest; "other": another; "short": 10 bytes
    bool served;             // false: the size query fails (404)
    int needs, differs, stale;
    std::uint64_t present, needed;  // this file's share of the totals
  };
  const std::size_t N = SIZE_MAX;
  const Row rows[] = {
      {"current", "same", N, nullptr, true, 0, 0, 0, 3000, 0},
      {"changed", "other", 500, "same", true, 1, 1, 0, 0, 3000},
      {"missing", "", N, nullptr, true, 1, 0, 0, 0, 3000},
      {"resumable", "", 300, nullptr, true, 1, 0, 0, 300, 2700},
      {"resumable_with_sidecar", "", 1000, "same", true, 1, 0, 0, 1000, 2000},
      {"stale_sidecar", "", 1000, "other", true, 1, 0, 1, 0, 3000},
      {"short_sidecar", "", 1000, "short", true, 1, 0, 1, 0, 3000},
      {"complete_partial", "", 3000, "same", true, 1, 0, 0, 3000, 0},
      {"longer_partial", "", 4000, "same", true, 1, 0, 1, 0, 3000},
      {"size_query_fails", "", N, nullptr, false, 1, 0, 0, 0, 0},
      {"size_query_fails_with_partial", "", 200, nullptr, false, 1, 0, 0, 0, 0},
  };
  const std::wstring dir = Folder(driveC / "game");
  cv::g_downloadDir.Set(dir);
  std::vector<std::string> entries;
  for (const Row& r : rows) {
    const std::string rel = std::string("data\\") + r.name + ".pak";
    std::string content = TestContent(3000, static_cast<std::uint32_t>(entries.size() + 7));
    if (r.served) WriteAll(server.root() / "game" / "data" / (std::string(r.name) + ".pak"), content);
    entries.push_back(Entry(rel, content));
    const auto local = driveC / "game" / "data" / (std::string(r.name) + ".pak");
    if (std::string(r.local) == "same") WriteAll(local, content);
    if (std::string(r.local) == "other") WriteAll(local, content.substr(0, 100) + "x");
    if (r.partial != N) {
      std::string p = r.partial <= content.size() ? content.substr(0, r.partial) : content + std::string(r.partial - content.size(), 'z');
      WriteAll(local.string() + ".tmp", p);
    }
    if (r.sidecar) {
      std::string s = std::string(r.sidecar) == "same" ? Md5Hex(content)
                      : std::string(r.sidecar) == "other" ? Md5Hex("other")
                                                           : std::string("0123456789");
      WriteAll(local.string() + ".des", s);
    }
  }
  PublishManifest(entries);
  RunCheck();

  const auto list = List();
  ASSERT_EQ(list.size(), std::size(rows));
  std::uint64_t present = 0, needed = 0, total = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(list[i].needsDownload, r.needs);
    EXPECT_EQ(list[i].digestDiffers != 0, r.differs != 0);
    EXPECT_EQ(list[i].partialStale != 0, r.stale != 0);
    EXPECT_EQ(list[i].size, r.served ? 3000u : 0u);
    present += r.present;
    needed += r.needed;
    total += r.served ? 3000 : 0;
  }
  EXPECT_EQ(cv::g_presentBytes.load(), present);
  EXPECT_EQ(cv::g_neededBytes.load(), needed);
  EXPECT_EQ(cv::g_totalBytes.load(), total);
  // Files remain to be downloaded: not "nothing left", although some rows add no bytes.
  EXPECT_EQ(cv::g_allDone.load(), 0);
  EXPECT_EQ(cv::g_checkDone.load(), 1);
}

TEST_F(CheckTest, NestedFoldersAreCreatedOuterFirst) {
  const std::wstring dir = Folder(driveC / "game");
  cv::g_downloadDir.Set(dir);
  const std::string c = Serve("a\\b\\c.txt", 10);
  PublishManifest({Entry("a\\b\\c.txt", c)});
  RunCheck();
  EXPECT_TRUE(std::filesystem::is_directory(driveC / "game" / "a" / "b"));
}

TEST_F(CheckTest, NothingLeftShowsInstallState) {
  const std::wstring dir = Folder(driveC / "game");
  cv::g_downloadDir.Set(dir);
  cv::g_autoStart = 1;  // must not start anything
  const std::string c = Serve("x.bin", 100);
  WriteAll(driveC / "game" / "x.bin", c);
  PublishManifest({Entry("x.bin", c)});
  RunCheck();
  EXPECT_EQ(cv::g_allDone.load(), 1);
  EXPECT_EQ(cv::g_checkDone.load(), 1);
  EXPECT_EQ(ui.Text(kStatusLabel), L"下载完成!");
  EXPECT_EQ(ui.Text(kPercentLabel), L"100%");
  EXPECT_EQ(ui.Pos(), 100);
  EXPECT_EQ(ui.Pictures(), cv::kInstallPictures);
  EXPECT_FALSE(ui.Get(kFolderButton).visible);
  EXPECT_FALSE(ui.Get(kFolderButton).enabled);
  EXPECT_TRUE(ui.Get(kStartButton).visible);
  EXPECT_TRUE(ui.Get(kStartButton).enabled);
  EXPECT_EQ(ui.Text(kFolderLabel), L"保存路径:" + dir);
  EXPECT_FALSE(cv::g_downloadThread.Get());
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "update.txt"));
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "setup.txt"));
  EXPECT_EQ(cv::g_setupCommand.Get(), L"\"" + dir + L"Setup.exe\"");
}

TEST_F(CheckTest, EmptyListIsAlsoNothingLeft) {
  cv::g_downloadDir.Set(Folder(driveC / "game"));
  PublishManifest({});
  RunCheck();
  EXPECT_EQ(cv::g_allDone.load(), 1);
  EXPECT_EQ(ui.Text(kStatusLabel), L"下载完成!");
}

TEST_F(CheckTest, ReadyToDownloadShowsBothButtons) {
  const std::wstring dir = Folder(driveC / "game");
  cv::g_downloadDir.Set(dir);
  const std::string c = Serve("x.bin", 100);
  PublishManifest({Entry("x.bin", c)});
  RunCheck();
  EXPECT_EQ(cv::g_checkDone.load(), 1);
  EXPECT_EQ(cv::g_allDone.load(), 0);
  EXPECT_EQ(ui.Text(kStatusLabel), L"");
  for (int id : {kStartButton, kFolderButton}) {
    EXPECT_TRUE(ui.Get(id).visible) << id;
    EXPECT_TRUE(ui.Get(id).enabled) << id;
  }
  // The busy text was shown while checking.
  const auto ev = ui.Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), L"text 1010 检测中...约3-5分钟"), ev.end());
  EXPECT_FALSE(cv::g_downloadThread.Get());
}

TEST_F(CheckTest, FolderGoneResetsFolderAndClearsRegistry) {
  services.SetRegistryValue(L"CV_TEST", L"somewhere\\");
  cv::g_downloadDir.Set(W((base / "vanished").string()) + L"\\");
  RunCheck();
  EXPECT_TRUE(cv::g_downloadDir.Empty());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  EXPECT_TRUE(ui.Get(kFolderButton).enabled);
  EXPECT_TRUE(ui.Get(kStartButton).enabled);
  EXPECT_EQ(cv::g_checkDone.load(), 0);
}

TEST_F(CheckTest, FatalManifestErrorsEndTheProgram) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const wchar_t* text;
    bool hidden;
  };
  const Case cases[] = {
      {"update.txt unreachable", [&] { cv::g_updateUrl.Set(W(server.url() + "/missing.txt")); },
       L"读取配置文件失败!\n请检查网络连接!", true},
      {"setup.txt unreachable", [&] { cv::g_setupUrl.Set(W(server.url() + "/missing.txt")); },
       L"读取配置文件失败!\n请检查网络连接!", true},
      {"maintenance", [&] { PublishManifest({}, "0"); }, L"服务器维护，暂时无可用更新!\n请稍后重新下载!", true},
      {"byte order mark", [&] { PublishManifest({}, "\xEF\xBB\xBF" "1"); },
       L"服务器维护，暂时无可用更新!\n请稍后重新下载!", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::g_updateUrl.Set(W(server.url() + "/update.txt"));
    cv::g_setupUrl.Set(W(server.url() + "/setup.txt"));
    PublishManifest({});
    cv::g_downloadDir.Set(Folder(driveC / "game"));
    cv::g_statusLog.Clear();
    c.arrange();
    RecordingSurface fresh;
    cv::g_mainDlg = &fresh;
    RunCheck();
    EXPECT_TRUE(host.Ended());
    ASSERT_EQ(fresh.Boxes().size(), 1u);
    EXPECT_EQ(fresh.Boxes()[0].text, c.text);
    EXPECT_EQ(fresh.Boxes()[0].owner, cv::BoxOwner::None);
    EXPECT_FALSE(fresh.Boxes()[0].caption.has_value());
    EXPECT_EQ(fresh.Hidden(), c.hidden);
    EXPECT_EQ(host.Reports().back(), L"C");
    EXPECT_EQ(cv::g_checkDone.load(), 0);
    cv::g_mainDlg = &ui;
  }
}

TEST_F(CheckTest, NoFolderStillChecksAndMarksEverythingToDownload) {
  const std::string c = Serve("x.bin", 100);
  PublishManifest({Entry("x.bin", c)});
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(base);  // the manifests land in the current folder
  RunCheck();
  std::filesystem::current_path(old);
  const auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].needsDownload, 1);
  EXPECT_EQ(list[0].digestDiffers, 1);
  EXPECT_EQ(list[0].partialStale, 1);
  EXPECT_EQ(cv::g_checkDone.load(), 1);
  EXPECT_EQ(cv::g_neededBytes.load(), 100u);
}

TEST_F(CheckTest, TooLittleSpaceMovesAnAutomaticFolderToTheNextFixedDrive) {
  services.SetDrives({{RootOf(driveC), true, 1000},
                      {RootOf(base / "E"), false, 1ull << 40},
                      {RootOf(driveD), true, 5000}});
  cv::g_autoPickedFolder = 1;
  cv::g_autoStart = 1;
  cv::g_downloadDir.Set(Folder(driveC / "Corvella"));
  const std::string c = Serve("big.bin", 2000);
  PublishManifest({Entry("big.bin", c)});
  RunCheck();
  cv::Worker::WaitForAll();  // the check on the new drive
  const std::wstring moved = RootOf(driveD) + L"Corvella\\";
  EXPECT_EQ(cv::g_downloadDir.Get(), moved);
  EXPECT_EQ(ui.Text(kFolderLabel), L"保存路径:" + moved);
  EXPECT_EQ(cv::g_autoPickedFolder.load(), 0);
  EXPECT_EQ(cv::g_autoStart.load(), 0);  // the new check does not start by itself
  EXPECT_EQ(cv::g_checkDone.load(), 1);
  EXPECT_FALSE(cv::g_downloadThread.Get());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");
}

// A folder the player chose is never moved to another drive, even when the
// start-up choice had been automatic.
TEST_F(CheckTest, TooLittleSpaceOnAFolderChosenAfterAnAutomaticOneAsksForAnother) {
  services.SetDrives({{RootOf(driveC), true, 1ull << 40}, {RootOf(driveD), true, 1000}});
  cv::StartupFolderChoice();
  ASSERT_EQ(cv::g_autoPickedFolder.load(), 1);
  const std::string c = Serve("big.bin", 2000);
  PublishManifest({Entry("big.bin", c)});
  const auto chosen = driveD / "mine";
  std::filesystem::create_directories(chosen);
  services.SetBrowseAnswer(W(chosen.string()));
  cv::OnFolderButton();
  EXPECT_EQ(cv::g_autoPickedFolder.load(), 0);
  ASSERT_TRUE(cv::g_checkThread.Get());
  cv::g_checkThread.Get()->Wait();
  cv::Worker::WaitForAll();
  EXPECT_TRUE(cv::g_downloadDir.Empty());
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"磁盘空间不足，请重新选择下载目录!");
}

TEST_F(CheckTest, TooLittleSpaceOnAChosenFolderAsksForAnother) {
  // Free bytes equal to the bytes needed are too few.
  services.SetDrives({{RootOf(driveC), true, 2000}});
  cv::g_downloadDir.Set(Folder(driveC / "mine"));
  const std::string c = Serve("big.bin", 2000);
  PublishManifest({Entry("big.bin", c)});
  RunCheck();
  EXPECT_TRUE(cv::g_downloadDir.Empty());
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"磁盘空间不足，请重新选择下载目录!");
  EXPECT_EQ(ui.Boxes()[0].owner, cv::BoxOwner::MainWindow);
  EXPECT_EQ(cv::g_checkDone.load(), 0);
  EXPECT_EQ(cv::g_neededBytes.load(), 0u);
  for (int id : {kStartButton, kFolderButton}) {
    EXPECT_TRUE(ui.Get(id).visible);
    EXPECT_TRUE(ui.Get(id).enabled);
  }
}

TEST_F(CheckTest, ManifestsAreNeverServedFromACache) {
  cv::g_downloadDir.Set(Folder(driveC / "game"));
  PublishManifest({});
  RunCheck();
  PublishManifest({}, "0");  // the server now says maintenance
  RunCheck();
  EXPECT_TRUE(host.Ended());
}

}  // namespace
}  // namespace cvtest
