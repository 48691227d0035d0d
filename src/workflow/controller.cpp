#include "workflow/controller.h"

#include "workflow/session.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/worker.h"
#include "workflow/check_finish.h"
#include "workflow/digest_record.h"
#include "workflow/download_workflow.h"
#include "workflow/installer_start.h"
#include "workflow/folder_choice.h"
#include "workflow/progress.h"
#include "machineinfo/machine_info.h"
#include "platform/fs.h"
#include "workflow/ui_texts.h"

namespace cv {

void OnFolderButton(Session& s) {
  IMainWindowSurface& ui = s.Ui();
  ui.EnableControl(kFolderButton, false);
  ui.EnableControl(kStartButton, false);
  bool startCheck = false;
  if (std::optional<std::wstring> chosen = s.services.BrowseForFolder()) {
    s.downloadDir.Set(*chosen + L"\\");
    // The player's own choice: a check never moves it to another drive.
    s.autoPickedFolder = false;
    // A new folder, checked from the start.
    startCheck = s.phase.FolderChosen();
  }
  const std::wstring dir = s.downloadDir.Get();
  if (!dir.empty()) ui.SetControlText(kFolderLabel, FolderLabelText(dir));
  ui.EnableControl(kStartButton, true);
  ui.EnableControl(kFolderButton, true);
  if (startCheck) {
    // The handle of an earlier check is released here.
    s.checkThread.Set(StartCheckWorker(s));
  }
}

void OnFolderLabel(Session& s) {
  const std::wstring dir = s.downloadDir.Get();
  if (!dir.empty()) s.services.OpenFolder(dir);
}

namespace {

void NoFolderPrompt(Session& s) {
  if (s.Ui().ShowMessage(kChooseFolderFirst, std::wstring(kAppName), BoxOwner::MainWindow, kMbOkCancel) == kIdOk)
    OnFolderButton(s);
}

// Starts the download worker; a worker that cannot be made leaves the press
// without effect. `startLetter`: the log and the report hear of the start.
void StartDownload(Session& s, bool startLetter) {
  if (!s.phase.DownloadStarted()) return;
  std::shared_ptr<Worker> worker = PrepareDownloadWorker(s);
  if (!worker) {
    s.phase.DownloadFailed();
    return;
  }
  SaveFolder(s);
  // The start letter goes into the log before the worker can add its own.
  const wchar_t letter = s.autoStart.load() ? L'B' : L'S';
  if (startLetter) s.statusLog.Log(letter);
  s.downloadThread.Set(worker);
  s.transferStop.Clear();
  // The window shows the download running before the worker begins: the
  // folder can no longer be changed and the start button pauses. Done here
  // on the window's thread, so that the worker's first requests need not
  // wait for a phase change.
  IMainWindowSurface& ui = s.Ui();
  ui.ShowControl(kFolderButton, false);
  ui.SetStartPictures(kPausePictures);
  worker->Go();
  ui.ShowControl(kProgressBar, true);
  if (startLetter) s.statusLog.Report(std::wstring(1, letter));
}

void PauseDownload(Session& s) {
  bool reachesTransfers = false;
  if (!s.phase.PauseRequested(&reachesTransfers)) return;
  // Before the worker has made its meter the press only marks the pause,
  // and the next press takes the wake path.
  if (!reachesTransfers) return;
  // Running transfers stop after their chunk in hand; a worker that has
  // started none yet parks before its first.
  s.transferStop.Request();
  s.statusLog.Log(L'P');
}

void ResumeDownload(Session& s) {
  IMainWindowSurface& ui = s.Ui();
  ui.SetStartPictures(kPausePictures);
  ui.SetControlText(kStatusLabel, L"");
  s.statusLog.Log(L'R');
  if (!s.phase.Resumed()) return;
  // Transfers that start from now on run; the worker may be waiting on the
  // gate, and whatever it does once woken comes after the moves above.
  s.transferStop.Clear();
  s.downloadGate.Wake();
}

}  // namespace

void OnStartButton(Session& s) {
  switch (s.CurrentPhase()) {
    case Phase::Ending:
      return;
    case Phase::NoFolder:
      NoFolderPrompt(s);
      return;
    case Phase::Complete:
      LaunchInstaller(s);
      return;
    case Phase::Checking:
    case Phase::Ready:
      if (!PathExists(s.downloadDir.Get())) {
        LostFolderReset(s);
        return;
      }
      if (s.CurrentPhase() == Phase::Ready) StartDownload(s, true);
      return;
    case Phase::CheckAgain:
      if (!PathExists(s.downloadDir.Get())) {
        LostFolderReset(s);
        return;
      }
      // A press that goes on with the download, as after a failure.
      s.statusLog.Log(L'R');
      BeginCheckAgain(s);
      return;
    case Phase::Downloading:
      PauseDownload(s);
      return;
    case Phase::Paused:
      ResumeDownload(s);
      return;
  }
}

void StartDownloadAfterCheck(Session& s, bool startLetter) {
  if (s.CurrentPhase() != Phase::Ready) return;
  if (!PathExists(s.downloadDir.Get())) {
    LostFolderReset(s);
    return;
  }
  StartDownload(s, startLetter);
}

void OnCloseButton(Session& s) {
  // One question at a time: a close request while it is open (a WM_CLOSE
  // from outside, say) has no effect.
  if (s.askingToClose) return;
  s.askingToClose = true;
  const int answer =
      s.Ui().ShowMessage(kCloseQuestion, std::wstring(kCloseCaption), BoxOwner::MainWindow, kMbOkCancel);
  s.askingToClose = false;
  if (answer != kIdOk) return;
  CloseProgram(s);
}

void CloseProgram(Session& s) {
  IMainWindowSurface& ui = s.Ui();
  // Instead of suspending threads (which may hold the heap's or the loader's
  // lock), the workers are told to stop before their next step; from now on
  // a worker's call to the window ends that worker.
  s.stop.Request();
  s.downloadGate.ReleaseForStop();
  ui.HideMainWindow(true);
  // Workers end at their next step; the wait lets them let go of the files
  // (a check may hold "update.txt" open or still be fetching it). A worker
  // stuck in a network read or in a message box is not waited for longer:
  // it is let go, and ends with the process.
  if (!s.workers.WaitForAllFor(kWorkerGraceMs)) s.workers.LetGoRunning();
  // The manifests of the download folder (the current folder when none is set,
  // as the check then fetched them there).
  const std::wstring dir = s.downloadDir.Get();
  ISystemServices& sys = s.services;
  sys.RemoveFile(dir + L"setup.txt");
  sys.RemoveFile(dir + L"update.txt");
  s.statusLog.ExitReport(s.phase.EveryFileInPlace());
}

void OnGamePageButton(Session& s) { s.services.OpenInBrowser(kGamePageUrl); }

void OnServiceButton(Session& s) {
  s.statusLog.Log(L'K');
  s.services.OpenInBrowser(kServicePageUrl);
}

namespace {

// The installer is not the listed file: never started. Its recorded digest
// no longer vouches for it, and the window waits for the press that checks
// the folder again (and then fetches it). The folder stays saved, so that a
// next run does the same.
void InstallerNotAsListed(Session& s, const CheckResult& check) {
  IMainWindowSurface& ui = s.Ui();
  if (!check.folder.empty()) {
    DigestRecord record = DigestRecord::Load(check.folder);
    if (record.Forget(check.installerRel)) record.Save(check.folder);
  }
  // Before the box: a countdown still running stops at its next step.
  s.phase.InstallerRefused();
  SaveFolder(s);
  ui.SetStartPictures(kStartDownloadPictures);
  ui.SetControlText(kStatusLabel, L"");
  ui.ShowMessage(kDownloadAgain, std::nullopt, BoxOwner::MainWindow, kMbOk);
  s.services.OpenInBrowser(kServicePageUrl);
  s.statusLog.Log(L'E');
}

}  // namespace

void LaunchInstaller(Session& s) {
  IMainWindowSurface& ui = s.Ui();
  const std::shared_ptr<const CheckResult> check = s.lastCheck.Get();
  const InstallerStart start = check ? StartVerifiedInstaller(s.services, *check) : InstallerStart::Failed;
  switch (start) {
    case InstallerStart::Started:
      ClearSavedFolder(s);
      ui.HideMainWindow(true);
      s.statusLog.Log(L'I');
      s.statusLog.ExitReport(s.phase.EveryFileInPlace());
      return;
    case InstallerStart::NotListed:
      InstallerNotAsListed(s, *check);
      return;
    case InstallerStart::InUse:
      ui.SetControlText(kStatusLabel, kCompleteText);
      ui.ShowMessage(FileInUseText(check->installerPath), std::wstring(kAppName), BoxOwner::MainWindow, kMbOk);
      return;
    case InstallerStart::Failed:
      break;
  }
  // Every file is in place: the folder stays saved, so that the next run
  // finds it complete and offers the installer again.
  ui.ShowMessage(kInstallerFailed, std::wstring(kAppName), BoxOwner::MainWindow, kMbOk);
  SaveFolder(s);
  ui.HideMainWindow(true);
  s.statusLog.Log(L'E');
  s.statusLog.ExitReport(s.phase.EveryFileInPlace());
}

void EndWithMessage(Session& s, const std::wstring& message, bool hideWindows) {
  IMainWindowSurface& ui = s.Ui();
  if (hideWindows) ui.HideMainWindow(true);
  ui.ShowMessage(message, std::nullopt, BoxOwner::None, kMbOk);
  s.statusLog.ExitReport(s.phase.EveryFileInPlace());
}

}  // namespace cv
