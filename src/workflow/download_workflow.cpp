#include "workflow/download_workflow.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "workflow/check_finish.h"
#include "workflow/controller.h"
#include "workflow/download_rounds.h"
#include "workflow/session.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/ui_texts.h"
#include "workflow/worker.h"
#include "platform/debug_log.h"
#include "platform/scope_guard.h"

namespace cv {

namespace {

// Parks the worker until the start command wakes it.
void PauseAndWait(Session& s) {
  s.stop.Check();
  IMainWindowSurface& ui = s.Ui();
  ui.SetStartPictures(kContinuePictures);
  ui.SetControlText(kStatusLabel, kPausedText);
  // One step on the window's thread: a press that finds the phase Paused
  // finds the park expected, and its wake is kept for it.
  ui.RunOnUiThread([&s] {
    s.phase.Parked();
    s.downloadGate.ExpectPark();
  });
  s.downloadGate.Park();
  s.stop.Check();
}

// The message, the service page and "E" of a failure the user is told about.
void TellFailure(Session& s, const std::wstring& text) {
  s.stop.Check();
  s.Ui().ShowMessage(text, std::nullopt, BoxOwner::MainWindow, kMbOk);
  s.services.OpenInBrowser(kServicePageUrl);
  s.statusLog.Log(L'E');
}
// Tells the player of a round's failure: a Told one with the service page and "E".
void TellRoundFailure(Session& s, const Outcome& failure) {
  if (failure.kind == Outcome::Told) {
    TellFailure(s, failure.text);
    return;
  }
  s.stop.Check();
  s.Ui().ShowMessage(failure.text, std::nullopt, BoxOwner::MainWindow, kMbOk);
}

// A round left a Stale file: the manifests may have changed since the check.
// The worker hands the download over to a new check, which goes on with it
// by itself (BeginCheckAgain), and ends. After a check of the player's making
// that happens at once, unless the player has paused meanwhile; after a check
// begun so already, or with another failure of the round, the player is told
// first and the press that resumes begins the check. Files still held by a
// transfer that did not stop in time are waited for first: the new download
// must be the only one writing them.
void CheckAgainAfter(DownloadRun& run, const std::optional<Outcome>& failure) {
  Session& s = run.s;
  IMainWindowSurface& ui = s.Ui();
  if (failure) {
    TellRoundFailure(s, *failure);
    PauseAndWait(s);
  } else if (s.phase.CheckedAgain()) {
    TellFailure(s, kDownloadAgain);
    PauseAndWait(s);
  }
  for (;;) {
    if (WaitForHeldFiles(run)) {
      s.stop.Check();
      bool begun = false;
      ui.RunOnUiThread([&s, &begun] { begun = s.phase.Get() == Phase::Downloading && BeginCheckAgain(s); });
      if (begun) return;
    } else {
      TellFailure(s, kNetworkFailed);
    }
    PauseAndWait(s);
  }
}

// The download worker has ended unexpectedly: told like a network failure,
// and the window is ready for a press that starts a new worker.
void DownloadWorkerFailed(Session& s) {
  TellFailure(s, kNetworkFailed);
  IMainWindowSurface& ui = s.Ui();
  ui.RunOnUiThread([&s] {
    s.downloadThread.Set(nullptr);
    s.phase.DownloadFailed();
  });
  ui.SetStartPictures(kStartDownloadPictures);
  ui.SetControlText(kStatusLabel, L"");
}

// Runs rounds until every listed file is placed, parking after a pause or
// a told failure until the press that resumes; false when the download was
// handed over to a new check (the worker then ends).
bool FetchEveryFile(Session& s, const std::shared_ptr<DownloadRun>& run) {
  if (!run->check) return true;
  // The record as the check verified (and saved) it, with each placed file added.
  for (const CheckedEntry& e : run->check->entries) {
    if (e.needsDownload) run->files.emplace_back(e, run->check->folder);
  }
  const int connections = std::clamp(s.config.connections, kMinConnections, kMaxConnections);
  for (;;) {
    s.stop.Check();
    if (s.transferStop.Requested()) {
      // Paused before the transfers began.
      PauseAndWait(s);
      continue;
    }
    const RoundEnd end = RunRound(run, connections);
    run->record.Save(true);
    if (end.complete) return true;
    if (end.stale) {
      CheckAgainAfter(*run, end.failure);
      return false;
    }
    if (end.failure) {
      TellRoundFailure(s, *end.failure);
      PauseAndWait(s);
    } else if (s.transferStop.Requested()) {
      PauseAndWait(s);
    }
  }
}

// Every file is in place: the window says so, and the installer starts
// after the countdown. A start press during the countdown launches the
// installer at once; one that finds it not to be the listed file ends the
// countdown (the phase is no longer Complete), decided on the window's
// thread, so that no countdown text and no launch follows it.
void CountDownToInstaller(Session& s, const std::wstring& dir) {
  ISystemServices& sys = s.services;
  IMainWindowSurface& ui = s.Ui();
  s.stop.Check();
  // Before the window shows it: the progress display leaves the texts alone from now on.
  ui.RunOnUiThread([&s] { s.phase.Completed(); });
  ui.SetStartPictures(kInstallPictures);
  ui.SetControlText(kStatusLabel, kCompleteText);
  ui.SetControlText(kPercentLabel, L"100%");
  ui.SetProgressPos(100);
  s.statusLog.Log(L'D');
  s.statusLog.Report(L"D");
  sys.CopyOneFile(L"sysinfo.ini", dir + L"sysinfo.ini");
  for (int n = 5; n >= 1; --n) {
    s.stop.Check();
    bool counting = false;
    ui.RunOnUiThread([&s, &ui, &counting, n] {
      counting = s.phase.EveryFileInPlace();
      if (counting) ui.SetControlText(kStatusLabel, CountdownText(n));
    });
    if (!counting) return;
    sys.Sleep(1000);
  }
  s.stop.Check();
  ui.RunOnUiThread([&s] {
    if (s.phase.EveryFileInPlace()) LaunchInstaller(s);
  });
}

}  // namespace

std::shared_ptr<Worker> PrepareDownloadWorker(Session& s) {
  return Worker::Prepare(
      s.workers, [&s] { DownloadThread(s); }, [&s] { DownloadWorkerFailed(s); });
}

void DownloadThread(Session& s) {
  if (std::shared_ptr<Worker> check = s.checkThread.Get()) check->Wait();
  s.stop.Check();
  const std::wstring dir = s.downloadDir.Get();
  // The latest check's result, once the check that a folder choice started has ended.
  auto run = std::make_shared<DownloadRun>(s, s.lastCheck.Get(), dir);
  s.phase.MeasuringBegins();
  const ScopeGuard measured([&s] { s.phase.MeasuringEnds(); });
  // The record is written at every stop, the end of the program's run included.
  const ScopeGuard saved([&record = run->record] {
    try {
      record.Save(true);
    } catch (...) {
      DebugLog("the digest record could not be written");
    }
  });
  if (FetchEveryFile(s, run)) CountDownToInstaller(s, dir);
}

}  // namespace cv
