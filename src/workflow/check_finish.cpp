#include "workflow/check_finish.h"

#include <algorithm>
#include <string>

#include "workflow/controller.h"
#include "workflow/folder_choice.h"
#include "workflow/session.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/transfer_kit.h"
#include "workflow/ui_texts.h"
#include "workflow/update_check.h"
#include "workflow/worker.h"
#include "platform/fs.h"

namespace cv {

namespace {

// The window while a check runs.
void ShowCheckBegins(IMainWindowSurface& ui) {
  ui.EnableControl(kStartButton, false);
  ui.EnableControl(kFolderButton, false);
  ui.ShowControl(kStartButton, false);
  ui.SetControlText(kStatusLabel, kCheckingText);
}

// The folder's drive has too little space for what is to download: the
// folder is forgotten; an automatic folder moves to the first other fixed
// drive with room, where a new check starts, else the player is asked to
// choose another.
void NotEnoughSpace(Session& s, std::uint64_t needed, const std::wstring& updatePath) {
  IMainWindowSurface& ui = s.Ui();
  ISystemServices& sys = s.services;
  ForgetFolder(s);
  ui.EnableControl(kFolderButton, true);
  ui.EnableControl(kStartButton, true);
  ui.ShowControl(kStartButton, true);
  ui.ShowControl(kFolderButton, true);
  ui.SetControlText(kStatusLabel, L"");
  sys.RemoveFile(updatePath);
  // The phase stays Checking: the next check (or the player's choice) comes first.
  s.autoStart = false;
  s.totals.total = 0;
  s.totals.needed = 0;

  if (s.autoPickedFolder.load()) {
    const auto hasRoom = [&](const std::wstring& root) {
      const std::optional<std::uint64_t> free = sys.FreeBytes(root);
      return free && *free > needed;
    };
    if (std::optional<std::wstring> root = FirstFixedDrive(sys, hasRoom)) {
      UseFolderOnDrive(s, *root);
      s.autoPickedFolder = false;
      StartCheckWorker(s);
      return;
    }
  }
  ui.ShowMessage(kNoSpaceChooseAnother, std::nullopt, BoxOwner::MainWindow, kMbOk);
}

// The ends that bring no result to show; false for one that does (too
// little space: the result says how much is needed).
bool EndedWithoutResult(Session& s, CheckEnd end) {
  IMainWindowSurface& ui = s.Ui();
  switch (end) {
    case CheckEnd::FolderGone:
      ForgetFolder(s);
      ui.EnableControl(kFolderButton, true);
      ui.EnableControl(kStartButton, true);
      return true;
    case CheckEnd::FolderIsLink:
      // Found after the busy display: the check's texts and hidden button
      // go, and the player hears why nothing was checked.
      ui.SetControlText(kStatusLabel, L"");
      ui.ShowControl(kStartButton, true);
      ui.ShowControl(kFolderButton, true);
      LostFolderReset(s);
      return true;
    case CheckEnd::ManifestFetch:
    case CheckEnd::Unsigned:
    case CheckEnd::NoInstaller:
      EndWithMessage(s, kManifestFailed, true);
      return true;
    case CheckEnd::SetupUnreadable:
      EndWithMessage(s, kManifestFailed, false);
      return true;
    case CheckEnd::Maintenance:
      EndWithMessage(s, kMaintenance, true);
      return true;
    case CheckEnd::NotEnoughSpace:
      break;
  }
  return false;
}

// The window at the end of a check that found room for what is left:
// ready to install when every file is in place, else ready to download.
void ShowCheckResult(IMainWindowSurface& ui, const std::wstring& dir, bool everyFileInPlace) {
  if (everyFileInPlace) {
    ui.SetControlText(kStatusLabel, kCompleteText);
    ui.SetStartPictures(kInstallPictures);
  }
  if (!dir.empty()) ui.SetControlText(kFolderLabel, FolderLabelText(dir));
  if (everyFileInPlace) {
    ui.ShowControl(kFolderButton, false);
    ui.EnableControl(kFolderButton, false);
    ui.SetProgressPos(100);
    ui.SetControlText(kPercentLabel, L"100%");
  } else {
    ui.ShowControl(kFolderButton, true);
    ui.EnableControl(kFolderButton, true);
    ui.SetControlText(kStatusLabel, L"");
  }
  ui.ShowControl(kStartButton, true);
  ui.EnableControl(kStartButton, true);
}

// Makes the first round's transfer kits while the player looks at the result.
void PrepareForDownload(Session& s, const CheckResult& result) {
  const auto files = std::count_if(result.entries.begin(), result.entries.end(),
                                   [](const CheckedEntry& e) { return e.needsDownload; });
  const auto patchUpdates = std::count_if(result.entries.begin(), result.entries.end(), [](const CheckedEntry& e) {
    return e.needsDownload && e.MayUpdateFromOldCopy();
  });
  PrepareTransferKits(s, static_cast<std::size_t>(files), static_cast<std::size_t>(patchUpdates));
}

}  // namespace

void FinishCheck(Session& s, const CheckOutcome& outcome) {
  if (outcome.end && EndedWithoutResult(s, *outcome.end)) return;
  const CheckResult& result = *outcome.result;
  const std::wstring& dir = result.folder;
  const std::wstring updatePath = dir + L"update.txt";
  s.lastCheck.Set(outcome.result);
  s.totals.total = result.totalBytes;
  s.totals.present = result.presentBytes;
  s.totals.needed = result.neededBytes;
  if (outcome.end) {
    NotEnoughSpace(s, result.neededBytes, updatePath);
    return;
  }

  // Nothing left means no listed file needs a download (not merely 0 bytes).
  const bool everyFileInPlace = !result.anyToDownload;
  ShowCheckResult(s.Ui(), dir, everyFileInPlace);
  s.services.RemoveFile(updatePath);
  if (result.anyToDownload) PrepareForDownload(s, result);
  // A check begun again goes on with the download; one of a folder restored
  // at start-up starts it.
  bool goOn = false;
  if (!s.phase.CheckFinished(everyFileInPlace, &goOn) || everyFileInPlace) return;
  if (goOn) {
    StartDownloadAfterCheck(s, false);
  } else if (s.autoStart.load()) {
    StartDownloadAfterCheck(s, true);
  }
}

void UpdateCheckThread(Session& s) {
  s.stop.Check();
  IMainWindowSurface& ui = s.Ui();
  const std::wstring dir = s.downloadDir.Get();
  if (!dir.empty() && !PathExists(dir)) {
    ui.RunOnUiThread([&s] { FinishCheck(s, CheckOutcome{nullptr, CheckEnd::FolderGone}); });
    return;
  }
  s.totals.total = 0;
  s.totals.needed = 0;
  s.totals.present = 0;
  ShowCheckBegins(ui);
  const CheckOutcome outcome = RunCheck(s.config, dir, s.services, s.stop);
  // The finish step is handed over only while the program goes on.
  s.stop.Check();
  ui.RunOnUiThread([&s, &outcome] { FinishCheck(s, outcome); });
}

namespace {

// A check worker whose body waits for Worker::Go, and first for `previous`
// (a worker that must have ended before the check reads the folder).
std::shared_ptr<Worker> PrepareCheckWorker(Session& s, std::shared_ptr<Worker> previous) {
  return Worker::Prepare(
      s.workers,
      [&s, previous = std::move(previous)] {
        if (previous) previous->Wait();
        UpdateCheckThread(s);
      },
      [&s] { s.Ui().RunOnUiThread([&s] { EndWithMessage(s, kManifestFailed, true); }); });
}

}  // namespace

std::shared_ptr<Worker> StartCheckWorker(Session& s) {
  std::shared_ptr<Worker> worker = PrepareCheckWorker(s, nullptr);
  if (!worker) return nullptr;
  s.phase.CheckStarted();
  worker->Go();
  return worker;
}

bool BeginCheckAgain(Session& s) {
  // The download worker that ends now writes the digest record as it ends:
  // the check reads the folder after it.
  std::shared_ptr<Worker> check = PrepareCheckWorker(s, s.downloadThread.Get());
  if (!check) return false;
  // The session shows a check running before it begins.
  s.phase.CheckBegunAgain();
  s.downloadThread.Set(nullptr);
  s.checkThread.Set(check);
  check->Go();
  return true;
}

}  // namespace cv
