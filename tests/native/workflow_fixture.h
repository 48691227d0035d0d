// Fixture for the check and download workflows: a recording main window, the
// native services with fake drives and registry, a recording machine-
// information host, and the publisher test server serving a small game.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <memory>

#include "workflow/controller.h"
#include "workflow/session.h"
#include "fake_services.h"
#include "workflow/surface.h"
#include "workflow/worker.h"
#include "hash/md5.h"
#include "workflow/check_finish.h"
#include "workflow/update_check.h"
#include "machineinfo/machine_info.h"
#include "test_server.h"
#include "test_server_process.h"
#include "tools/cvmanifest/signing.h"

namespace cvtest {

// The main window as a record of every call, thread-safe.
class RecordingSurface final : public cv::IMainWindowSurface {
 public:
  struct Control {
    std::wstring text;
    bool enabled = true;
    bool visible = true;
  };
  struct Box {
    std::wstring text;
    std::optional<std::wstring> caption;
    cv::BoxOwner owner;
    unsigned buttons;
  };

  // The event a text change records: "text <control> <text>".
  static std::wstring TextEvent(int id, const std::wstring& text) {
    return L"text " + std::to_wstring(id) + L" " + text;
  }
  // The text of a text change event for control `id`, or nothing.
  static std::optional<std::wstring> TextOf(const std::wstring& event, int id) {
    const std::wstring head = TextEvent(id, L"");
    if (event.rfind(head, 0) != 0) return std::nullopt;
    return event.substr(head.size());
  }

  RecordingSurface() {
    for (int id : {cv::kStartButton, cv::kMinimizeButton, cv::kCloseButton, cv::kFolderButton, cv::kGamePageButton,
                   cv::kFolderLabel, cv::kProgressBar, cv::kStatusLabel, cv::kPercentLabel, cv::kServiceButton}) {
      m_controls[id] = Control{};
    }
  }

  void SetControlText(int id, const std::wstring& text) override {
    Locked([&] {
      m_controls[id].text = text;
      m_events.push_back(TextEvent(id, text));
      if (onText) onText(id, text);
    });
  }
  // Called with every text change, as the window's thread shows it; set
  // before any worker runs.
  std::function<void(int id, const std::wstring& text)> onText;
  void EnableControl(int id, bool enable) override {
    Locked([&] { m_controls[id].enabled = enable; });
  }
  void ShowControl(int id, bool show) override {
    Locked([&] { m_controls[id].visible = show; });
  }
  void SetStartPictures(const cv::StateImageIds& ids) override {
    Locked([&] {
      m_pictures = ids;
      m_events.push_back(L"pictures " + std::to_wstring(ids.normal));
    });
  }
  void SetProgressPos(int pos) override {
    Locked([&] {
      if (pos >= 0 && pos <= 100) m_pos = pos;
      m_events.push_back(L"pos " + std::to_wstring(pos));
    });
  }
  void HideMainWindow(bool alsoCompanion) override {
    Locked([&] {
      m_hidden = true;
      m_companionHidden = m_companionHidden || alsoCompanion;
    });
  }
  int ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption, cv::BoxOwner owner,
                  unsigned buttons) override {
    int answer = cv::kIdOk;
    Locked([&] {
      m_boxes.push_back(Box{text, caption, owner, buttons});
      m_events.push_back(L"box " + text);
      if (!m_answers.empty()) {
        answer = m_answers.front();
        m_answers.erase(m_answers.begin());
      }
    });
    return answer;
  }
  // The fake window has no thread of its own: the work runs on the caller's,
  // one call at a time, as on the window's thread.
  void RunOnUiThread(const std::function<void()>& work) override { AsUiThread(work); }
  // Runs `work` as the window's thread would: no other call of the surface
  // runs meanwhile (a worker's call waits, as it waits for the UI thread).
  void AsUiThread(const std::function<void()>& work) {
    std::lock_guard<std::recursive_mutex> ui(m_uiThread);
    work();
    if (afterUiWork) afterUiWork();
  }
  // Called on the window's thread right after each piece of work handed to
  // it, before the caller goes on (a press that lands just then); set before
  // any worker runs.
  std::function<void()> afterUiWork;

  Control Get(int id) const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_controls.at(id);
  }
  std::wstring Text(int id) const { return Get(id).text; }
  cv::StateImageIds Pictures() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_pictures;
  }
  int Pos() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_pos;
  }
  bool Hidden() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_hidden;
  }
  bool CompanionHidden() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_companionHidden;
  }
  std::vector<Box> Boxes() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_boxes;
  }
  std::vector<std::wstring> Events() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_events;
  }
  void ClearBoxes() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_boxes.clear();
  }
  void AnswerNext(int answer) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_answers.push_back(answer);
  }

 private:
  template <typename F>
  void Locked(F f) {
    std::lock_guard<std::recursive_mutex> ui(m_uiThread);
    std::lock_guard<std::mutex> l(m_mutex);
    f();
  }
  std::recursive_mutex m_uiThread;  // held by every call, as the one UI thread would serialize them
  mutable std::mutex m_mutex;
  std::map<int, Control> m_controls;
  cv::StateImageIds m_pictures{};
  int m_pos = 0;
  bool m_hidden = false;
  bool m_companionHidden = false;
  std::vector<Box> m_boxes;
  std::vector<std::wstring> m_events;
  std::vector<int> m_answers;
};

// Records the library's reports and the end of the process.
class RecordingHost final : public cv::IMachineInfoHost {
 public:
  void SendMachineInfo(const std::wstring& status) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_reports.push_back(status);
  }
  void Wait(unsigned) override {}
  void EndProcess() override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_ended = true;
  }
  std::vector<std::wstring> Reports() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_reports;
  }
  bool Ended() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_ended;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::wstring> m_reports;
  bool m_ended = false;
};

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline std::string Md5Hex(const std::string& bytes) {
  cv::Md5Context ctx;
  cv::Md5Init(ctx);
  cv::Md5Update(ctx, bytes.data(), bytes.size());
  unsigned char d[16];
  cv::Md5Final(ctx, d);
  char t[33];
  cv::DigestToHex(d, t);
  return std::string(t, 32);
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Waits (bounded) until `cond` holds.
inline bool Eventually(const std::function<bool()>& cond, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    base = MakeTempFolder("cv_workflow");
    // Drive "C:\" of the fake machine is a folder; so is "D:\".
    driveC = base / "C";
    driveD = base / "D";
    std::filesystem::create_directories(driveC);
    std::filesystem::create_directories(driveD);
    services.SetDrives({{RootOf(driveC), true, 1ull << 40}, {RootOf(driveD), true, 1ull << 40}});
    NewSession();
    StartProgressTimer();
  }

  // The main window's progress timer: refreshes the session's progress on
  // `ui` every few milliseconds, as the window's thread does at its cadence,
  // reading the services' tick count without moving it.
  void StartProgressTimer() {
    progressTimer = std::thread([this] {
      std::unique_lock<std::mutex> lock(sessionMutex);
      while (!progressTimerStop) {
        progressTimerWake.wait_for(lock, std::chrono::milliseconds(5));
        if (progressTimerStop) break;
        ui.AsUiThread([&] {
          if (session && session->mainWindow.load() == &ui) cv::RefreshProgress(*session, ui, services.CurrentTick());
        });
      }
    });
  }
  void StopProgressTimer() {
    {
      std::lock_guard<std::mutex> lock(sessionMutex);
      progressTimerStop = true;
    }
    progressTimerWake.notify_all();
    if (progressTimer.joinable()) progressTimer.join();
  }

  // A new run of the program: a session configured for the test server,
  // showing on `ui` and reporting to `host`; the machine (files, registry)
  // stays. The sessions before it stay until the test ends, with their
  // workers.
  void NewSession() {
    cv::Configuration config;
    config.updateUrl = W(server.url() + "/update.txt");
    config.setupUrl = W(server.url() + "/setup.txt");
    config.regValueName = L"CV_TEST";
    config.dirName = L"Corvella";
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (session) earlier.push_back(std::move(session));
    session = std::make_unique<cv::Session>(config, services, host, &ui);
  }

  // The program's state as a new run of it starts, configured for the test
  // server and the folder `dir`; the machine (files, registry) stays.
  void FreshProgramState(const std::wstring& dir) {
    NewSession();
    session->downloadDir.Set(dir);
  }

  void TearDown() override {
    StopProgressTimer();
    // Let any worker still parked or running end.
    earlier.push_back(std::move(session));
    for (const std::unique_ptr<cv::Session>& s : earlier) {
      s->stop.Request();
      s->downloadGate.ReleaseForStop();
      s->workers.WaitForAll();
    }
    earlier.clear();
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }

  static std::wstring RootOf(const std::filesystem::path& p) { return W(p.string()) + L"\\"; }

  // A download folder in Windows form (ends in a backslash).
  std::wstring Folder(const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    return W(p.string()) + L"\\";
  }

  // Publishes a game file on the server and returns its content.
  std::string Serve(const std::string& rel, std::size_t size, std::uint32_t seed = 1) {
    std::string content = TestContent(size, seed);
    std::string unixRel = rel;
    for (char& c : unixRel) {
      if (c == '\\') c = '/';
    }
    WriteAll(server.root() / "game" / unixRel, content);
    return content;
  }

  // Publishes update.txt: flag, base URL, and the entry lines as given.
  // Unless the test publishes its own setup.txt, the first listed file is
  // named as the installer (a manifest must list it).
  void PublishManifest(const std::vector<std::string>& entries, const std::string& flag = "1") {
    std::string text = flag + "\r\n" + server.url() + "/game/\r\n";
    for (const auto& e : entries) text += e + "\r\n";
    WriteAll(server.root() / "update.txt", text);
    if (!ownSetup) {
      const std::string program = entries.empty() ? "Setup.exe" : entries[0].substr(0, entries[0].find(','));
      WriteAll(server.root() / "setup.txt", program + "\r\n");
    }
  }
  void PublishSetup(const std::string& text) {
    ownSetup = true;
    WriteAll(server.root() / "setup.txt", text);
  }

  // Signs the published pair as the publisher's tool does: one signature
  // file "update.txt.sig" over both manifests' exact bytes and the time.
  void SignPublished(const cv::SigningKey& key, std::uint64_t signedAt = 1'700'000'000) {
    const std::string message =
        cv::SignedPairMessage(ReadAll(server.root() / "update.txt"), ReadAll(server.root() / "setup.txt"), signedAt);
    const std::optional<std::string> sig = key.Sign(message);
    ASSERT_TRUE(sig.has_value());
    WriteAll(server.root() / "update.txt.sig", cv::ManifestSignatureFileBytes({signedAt, *sig}));
  }

  static std::string Entry(const std::string& rel, const std::string& content) {
    return rel + "," + Md5Hex(content);
  }
  // The same line with the file's size after the digest.
  static std::string SizedEntry(const std::string& rel, const std::string& content) {
    return Entry(rel, content) + "," + std::to_string(content.size());
  }

  // Runs one check to its end on its own worker.
  void RunCheck() {
    auto w = StartCheckThread();
    w->Wait();
  }
  // Runs a check on `dir` and presses the start button as the player would.
  void CheckAndStart(const std::wstring& dir) {
    session->downloadDir.Set(dir);
    RunCheck();
    ASSERT_TRUE(session->phase.Checked());
    cv::OnStartButton(*session);
  }
  // The download worker has parked, paused, waiting for a press.
  bool Parked() {
    return Eventually([&] { return session->downloadGate.Parked() && session->CurrentPhase() == cv::Phase::Paused; });
  }
  // The program has ended through its exit routine.
  bool Finished() { return Eventually([&] { return host.Ended(); }, 60000); }
  // Starts one check on its own worker, without a failure handler; the
  // phase moves as for every check the program starts (StartCheckWorker).
  std::shared_ptr<cv::Worker> StartCheckThread() {
    cv::Session& s = *session;
    s.phase.CheckStarted();
    return cv::Worker::Start(s.workers, [&s] { cv::UpdateCheckThread(s); });
  }

  // The installer's command line as the latest check found it; empty without one.
  std::wstring InstallerCommand() const {
    auto l = session->lastCheck.Get();
    return l ? l->installerCommand : std::wstring();
  }

  std::vector<cv::CheckedEntry> List() const {
    auto l = session->lastCheck.Get();
    return l ? l->entries : std::vector<cv::CheckedEntry>{};
  }

  PublisherProcess server;
  bool ownSetup = false;
  std::filesystem::path base, driveC, driveD;
  cv::NativeServices services;
  RecordingHost host;
  RecordingSurface ui;
  std::unique_ptr<cv::Session> session;
  std::vector<std::unique_ptr<cv::Session>> earlier;
  // The progress timer; sessionMutex also guards the replacement of `session`.
  std::mutex sessionMutex;
  std::condition_variable progressTimerWake;
  bool progressTimerStop = false;
  std::thread progressTimer;
};

}  // namespace cvtest
