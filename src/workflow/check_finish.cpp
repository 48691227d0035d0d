#include "workflow/check_finish.h"

#include <string>

#include "workflow/controller.h"
#include "workflow/folder_choice.h"
#include "workflow/globals.h"
#include "workflow/services.h"
#include "workflow/surface.h"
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
void NotEnoughSpace(std::uint64_t needed, const std::wstring& updatePath) {
  IMainWindowSurface& ui = Ui();
  ISystemServices& sys = Services();
  ForgetFolder();
  ui.EnableControl(kFolderButton, true);
  ui.EnableControl(kStartButton, true);
  ui.ShowControl(kStartButton, true);
  ui.ShowControl(kFolderButton, true);
  ui.SetControlText(kStatusLabel, L"");
  sys.RemoveFile(updatePath);
  g_autoStart = 0;
  g_checkDone = 0;
  g_totalBytes = 0;
  g_neededBytes = 0;

  if (g_autoPickedFolder.load()) {
    const auto hasRoom = [&](const std::wstring& root) {
      const std::optional<std::uint64_t> free = sys.FreeBytes(root);
      return free && *free > needed;
    };
    if (std::optional<std::wstring> root = FirstFixedDrive(sys, hasRoom)) {
      UseFolderOnDrive(*root);
      g_autoPickedFolder = 0;
      StartCheckWorker();
      return;
    }
  }
  ui.ShowMessage(kNoSpaceChooseAnother, std::nullopt, BoxOwner::MainWindow, kMbOk);
}

}  // namespace

void FinishCheck(const CheckOutcome& outcome) {
  IMainWindowSurface& ui = Ui();
  if (outcome.end) {
    switch (*outcome.end) {
      case CheckEnd::FolderGone:
        ForgetFolder();
        ui.EnableControl(kFolderButton, true);
        ui.EnableControl(kStartButton, true);
        return;
      case CheckEnd::ManifestFetch:
      case CheckEnd::Unsigned:
      case CheckEnd::NoInstaller:
        EndWithMessage(kManifestFailed, true);
        return;
      case CheckEnd::SetupUnreadable:
        EndWithMessage(kManifestFailed, false);
        return;
      case CheckEnd::Maintenance:
        EndWithMessage(kMaintenance, true);
        return;
      case CheckEnd::NotEnoughSpace:
        break;
    }
  }
  const CheckResult& result = *outcome.result;
  const std::wstring& dir = result.folder;
  const std::wstring updatePath = dir + L"update.txt";
  g_lastCheck.Set(outcome.result);
  g_totalBytes = result.totalBytes;
  g_presentBytes = result.presentBytes;
  g_neededBytes = result.neededBytes;
  if (outcome.end) {
    NotEnoughSpace(result.neededBytes, updatePath);
    return;
  }

  // Nothing left means no listed file needs a download (not merely 0 bytes).
  if (!result.anyToDownload) {
    ui.SetControlText(kStatusLabel, kCompleteText);
    ui.SetStartPictures(kInstallPictures);
    g_allDone = 1;
  }
  if (!dir.empty()) ui.SetControlText(kFolderLabel, FolderLabelText(dir));
  if (g_allDone.load()) {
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
  Services().RemoveFile(updatePath);
  g_checkDone = 1;
  if (!g_allDone.load() && g_autoStart.load()) OnStartButton();
}

void UpdateCheckThread() {
  CheckStop();
  IMainWindowSurface& ui = Ui();
  const std::wstring dir = g_downloadDir.Get();
  if (!dir.empty() && !PathExists(dir)) {
    ui.RunOnUiThread([] { FinishCheck(CheckOutcome{nullptr, CheckEnd::FolderGone}); });
    return;
  }
  g_totalBytes = 0;
  g_neededBytes = 0;
  g_presentBytes = 0;
  ShowCheckBegins(ui);
  const CheckOutcome outcome = RunCheck(CurrentConfiguration(), dir, Services());
  ui.RunOnUiThread([&outcome] { FinishCheck(outcome); });
}

std::shared_ptr<Worker> StartCheckWorker() {
  return Worker::Start(UpdateCheckThread,
                       [] { Ui().RunOnUiThread([] { EndWithMessage(kManifestFailed, true); }); });
}

}  // namespace cv
