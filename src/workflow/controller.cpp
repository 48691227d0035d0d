#include "workflow/controller.h"

#include <atomic>

#include "workflow/globals.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/worker.h"
#include "workflow/check_finish.h"
#include "workflow/download_workflow.h"
#include "workflow/folder_choice.h"
#include "workflow/progress.h"
#include "machineinfo/machine_info.h"
#include "platform/fs.h"
#include "workflow/ui_texts.h"

namespace cv {

void OnFolderButton() {
  IMainWindowSurface& ui = Ui();
  ui.EnableControl(kFolderButton, false);
  ui.EnableControl(kStartButton, false);
  bool startCheck = false;
  if (std::optional<std::wstring> chosen = Services().BrowseForFolder()) {
    g_downloadDir.Set(*chosen + L"\\");
    // The player's own choice: a check never moves it to another drive.
    g_autoPickedFolder = 0;
    startCheck = true;
  }
  const std::wstring dir = g_downloadDir.Get();
  if (!dir.empty()) ui.SetControlText(kFolderLabel, FolderLabelText(dir));
  ui.EnableControl(kStartButton, true);
  ui.EnableControl(kFolderButton, true);
  if (startCheck) {
    // The handle of an earlier check is released here.
    g_checkThread.Set(StartCheckWorker());
  }
}

void OnFolderLabel() {
  const std::wstring dir = g_downloadDir.Get();
  if (!dir.empty()) Services().OpenFolder(dir);
}

namespace {

void NoFolderPrompt() {
  if (Ui().ShowMessage(kChooseFolderFirst, std::wstring(kAppName), BoxOwner::MainWindow, kMbOkCancel) == kIdOk)
    OnFolderButton();
}

void LostFolderReset() {
  IMainWindowSurface& ui = Ui();
  ForgetFolder();
  ui.ShowMessage(kFolderGone, std::wstring(kAppName), BoxOwner::MainWindow, kMbOk);
  ui.EnableControl(kFolderButton, true);
  ui.EnableControl(kStartButton, true);
}

}  // namespace

void OnStartButton() {
  IMainWindowSurface& ui = Ui();
  const std::wstring dir = g_downloadDir.Get();
  if (dir.empty()) {
    NoFolderPrompt();
    return;
  }
  if (g_allDone.load()) {
    LaunchInstaller();
    return;
  }

  if (!g_downloadThread.Get()) {
    if (!PathExists(dir)) {
      LostFolderReset();
      return;
    }
    if (g_checkDone.load() == 0) return;
    // A worker that cannot be made leaves the press without effect.
    std::shared_ptr<Worker> worker = PrepareDownloadWorker([] { OnStartButton(); });
    if (!worker) return;
    SaveFolder();
    // The start letter goes into the log before the worker can add its own.
    const wchar_t letter = g_autoStart.load() ? L'B' : L'S';
    LogStatus(letter);
    g_downloadThread.Set(worker);
    worker->Go();
    ui.ShowControl(kProgressBar, true);
    ReportStatus(std::wstring(1, letter));
    return;
  }

  if (g_paused.load() == 0) {
    MyDownloadState* state = g_downloadState.load();
    if (!state) {
      // The worker has not published its observer yet: the next press wakes it.
      g_paused = 1;
      return;
    }
    state->RequestStop();
    LogStatus(L'P');
    g_paused = 1;
    return;
  }

  g_downloadGate.Wake();
  ui.SetStartPictures(kPausePictures);
  ui.SetControlText(kStatusLabel, L"");
  LogStatus(L'R');
  g_paused = 0;
}

void OnCloseButton() {
  // One question at a time: a close request while it is open (a WM_CLOSE
  // from outside, say) has no effect.
  static std::atomic<bool> asking{false};
  if (asking.exchange(true)) return;
  const int answer =
      Ui().ShowMessage(kCloseQuestion, std::wstring(kCloseCaption), BoxOwner::MainWindow, kMbOkCancel);
  asking = false;
  if (answer != kIdOk) return;
  CloseProgram();
}

void CloseProgram() {
  IMainWindowSurface& ui = Ui();
  // Instead of suspending threads (which may hold the heap's or the loader's
  // lock), the workers are told to stop before their next step; from now on
  // a worker's call to the window ends that worker.
  g_stopWorkers = true;
  g_downloadGate.ReleaseForStop();
  ui.HideMainWindow(true);
  // Workers end at their next step; the wait lets them let go of the files
  // (a check may hold "update.txt" open or still be fetching it). A worker
  // stuck in a network read or in a message box is not waited for longer.
  Worker::WaitForAllFor(kWorkerGraceMs);
  // The manifests of the download folder (the current folder when none is set,
  // as the check then fetched them there).
  const std::wstring dir = g_downloadDir.Get();
  ISystemServices& sys = Services();
  sys.RemoveFile(dir + L"setup.txt");
  sys.RemoveFile(dir + L"update.txt");
  ExitReport(g_allDone.load() != 0);
}

void OnGamePageButton() { Services().OpenInBrowser(kGamePageUrl); }

void OnServiceButton() {
  LogStatus(L'K');
  Services().OpenInBrowser(kServicePageUrl);
}

void LaunchInstaller() {
  IMainWindowSurface& ui = Ui();
  const std::shared_ptr<const CheckResult> check = g_lastCheck.Get();
  if (!Services().LaunchProcess(check ? check->installerCommand : std::wstring())) {
    // Every file is in place: the folder stays saved, so that the next run
    // finds it complete and offers the installer again.
    ui.ShowMessage(kInstallerFailed, std::wstring(kAppName), BoxOwner::MainWindow, kMbOk);
    SaveFolder();
    ui.HideMainWindow(true);
    LogStatus(L'E');
    ExitReport(g_allDone.load() != 0);
    return;
  }
  ClearSavedFolder();
  ui.HideMainWindow(true);
  LogStatus(L'I');
  ExitReport(g_allDone.load() != 0);
}

void EndWithMessage(const std::wstring& message, bool hideWindows) {
  IMainWindowSurface& ui = Ui();
  if (hideWindows) ui.HideMainWindow(true);
  ui.ShowMessage(message, std::nullopt, BoxOwner::None, kMbOk);
  ExitReport(g_allDone.load() != 0);
}

}  // namespace cv
