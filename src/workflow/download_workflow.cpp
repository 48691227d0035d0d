#include "workflow/download_workflow.h"

#include <cstring>
#include <exception>
#include <string>

#include "workflow/digest_record.h"
#include "workflow/hashing_sink.h"
#include "workflow/session.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/worker.h"
#include "manifest/md5.h"
#include "download/http_downloader.h"
#include "workflow/progress.h"
#include "machineinfo/machine_info.h"
#include "platform/debug_log.h"
#include "platform/fs.h"
#include "platform/text_scan.h"
#include "workflow/ui_texts.h"

namespace cv {

namespace {

// Parks the worker until the start command wakes it.
void PauseAndWait(Session& s) {
  s.stop.Check();
  IMainWindowSurface& ui = s.Ui();
  ui.SetStartPictures(kContinuePictures);
  ui.SetControlText(kStatusLabel, kPausedText);
  s.paused = 1;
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

// A failure the user is told about, then the worker parks.
void Failure(Session& s, const std::wstring& text) {
  TellFailure(s, text);
  PauseAndWait(s);
}

// What the player is told when `path` cannot be deleted, written or renamed.
std::wstring FileFaultText(FileFault fault, const std::wstring& path) {
  switch (fault) {
    case FileFault::InUse:
      return FileInUseText(path);
    case FileFault::Folder:
      return FolderInPlaceText(path);
    case FileFault::DiskFull:
      return kDiskFull;
    case FileFault::None:
    case FileFault::Other:
      break;
  }
  return FileFailedText(path);
}

// Deletes a file that stands in the way; while it stays (held open, a
// folder of that name), the player is told why and the worker parks until
// the next press. A folder is never deleted.
void DeleteOrWait(Session& s, const std::wstring& path) {
  for (;;) {
    s.stop.Check();
    const FileFault fault = s.services.RemoveFile(path);
    if (fault == FileFault::None) return;
    s.Ui().ShowMessage(FileFaultText(fault, path), std::nullopt, BoxOwner::MainWindow, kMbOk);
    PauseAndWait(s);
  }
}

// One transfer as the observer sees it: a stall can be shown only inside.
class RunningTransfer {
 public:
  explicit RunningTransfer(TransferMeter& observer) : m_observer(observer) { m_observer.TransferBegins(); }
  RunningTransfer(const RunningTransfer&) = delete;
  RunningTransfer& operator=(const RunningTransfer&) = delete;
  ~RunningTransfer() { m_observer.TransferEnded(); }

 private:
  TransferMeter& m_observer;
};

// Fetches one entry into its partial file until it is complete and verified;
// returns the digest text of what it holds when the manifest names a digest.
std::optional<std::string> FetchEntry(Session& s, const CheckedEntry& e, HttpDownloader& downloader,
                                      TransferMeter& observer) {
  const std::wstring partial = e.localPath + L".tmp";
  const std::wstring sidecar = e.localPath + L".des";
  // The manifest's digest as something to verify against: 32 hexadecimal
  // digits (either case), or nothing when the entry names no usable digest.
  const std::optional<std::string> expected = LowercaseDigest(std::string_view(e.digest, 32));
  for (;;) {
    // The sidecar tells a later check which digest the partial file belongs to.
    for (;;) {
      s.stop.Check();
      const FileFault fault = WriteWholeFile(sidecar, std::string(e.digest, 32));
      if (fault == FileFault::None) break;
      Failure(s, FileFaultText(fault, sidecar));
    }
    for (;;) {
      s.stop.Check();
      // Hashes what the partial file holds while the transfer fills it.
      HashingSink sink;
      DownloadState r;
      {
        RunningTransfer running(observer);
        r = downloader.Download(&observer, e.url, partial, &sink, e.size);
      }
      if (r == DownloadOk) {
        if (!expected) return std::nullopt;
        const std::string got = sink.Hex();
        if (got == *expected) return got;
        // Corrupted on the way: never give it the final name.
        DeleteOrWait(s, partial);
        observer.FileEmptied();
        DeleteOrWait(s, sidecar);
        Failure(s, kDownloadAgain);
        break;  // write the sidecar again and fetch from the start
      }
      s.stop.Check();
      switch (r) {
        case DownloadNetworkError:
          Failure(s, kNetworkFailed);
          break;
        case DownloadFileError:
          Failure(s, FileFaultText(downloader.LastFileFault(), partial));
          break;
        case DownloadCancelled:
          PauseAndWait(s);
          break;
        default:
          Failure(s, kDownloadAgain);
          break;
      }
    }
  }
}

// Gives the complete, verified partial file its final name; a rename that
// fails keeps the complete partial file.
void PlaceEntry(Session& s, const CheckedEntry& e) {
  ISystemServices& sys = s.services;
  for (;;) {
    s.stop.Check();
    const FileFault fault = sys.RenameFile(e.localPath + L".tmp", e.localPath);
    if (fault == FileFault::None) break;
    if (PathExists(e.localPath)) {
      // A file (or a folder) of the final name has appeared since.
      DeleteOrWait(s, e.localPath);
    } else {
      // The partial file itself cannot be renamed (held by another program).
      s.Ui().ShowMessage(FileFaultText(fault, e.localPath + L".tmp"), std::nullopt, BoxOwner::MainWindow, kMbOk);
      PauseAndWait(s);
    }
  }
  sys.RemoveFile(e.localPath + L".des");
}

// The download worker has ended unexpectedly: told like a network failure,
// and the window is ready for a press that starts a new worker.
void DownloadWorkerFailed(Session& s) {
  TellFailure(s, kNetworkFailed);
  s.downloadThread.Set(nullptr);
  s.paused = 0;
  IMainWindowSurface& ui = s.Ui();
  ui.SetStartPictures(kStartDownloadPictures);
  ui.SetControlText(kStatusLabel, L"");
}

}  // namespace

std::shared_ptr<Worker> PrepareDownloadWorker(Session& s, std::function<void()> onComplete) {
  return Worker::Prepare(
      s.workers, [&s, onComplete = std::move(onComplete)] { DownloadThread(s, onComplete); },
      [&s] { DownloadWorkerFailed(s); });
}

void DownloadThread(Session& s, const std::function<void()>& onComplete) {
  if (std::shared_ptr<Worker> check = s.checkThread.Get()) check->Wait();
  s.stop.Check();
  ISystemServices& sys = s.services;
  IMainWindowSurface& ui = s.Ui();

  std::unique_ptr<IHttpTransport> transport = sys.MakeTransport();
  HttpDownloader downloader(*transport);
  DownloadMeter meter(s.totals, s.stop, s.display, [&sys] { return sys.TickCount(); });
  TransferMeter observer(meter);
  s.downloadMeter = &meter;
  struct Unpublish {
    Session& s;
    ~Unpublish() { s.downloadMeter = nullptr; }
  } unpublish{s};

  ui.ShowControl(kFolderButton, false);
  ui.SetStartPictures(kPausePictures);

  const std::wstring dir = s.downloadDir.Get();
  // The latest check's result, once the check that a folder choice started has ended.
  const std::shared_ptr<const CheckResult> check = s.lastCheck.Get();
  if (check) {
    // The record as the check verified (and saved) it, with each placed file added.
    DigestRecord record = check->verified;
    for (const CheckedEntry& e : check->entries) {
      if (!e.needsDownload) continue;
      if (e.digestDiffers) DeleteOrWait(s, e.localPath);
      if (e.partialStale) {
        DeleteOrWait(s, e.localPath + L".tmp");
        DeleteOrWait(s, e.localPath + L".des");
      }
      for (;;) {
        try {
          observer.BeginFile(e.size, e.presentCounted);
          const std::optional<std::string> digest = FetchEntry(s, e, downloader, observer);
          PlaceEntry(s, e);
          // The next check takes this digest while the file stays as it is.
          if (digest) {
            if (const std::optional<FileStamp> stamp = StampOf(e.localPath)) {
              record.Set(e.relPath, *stamp, *digest);
              record.Save(dir);
            }
          }
          break;
        } catch (const WorkerStopped&) {
          throw;
        } catch (const std::exception& x) {
          // Whatever went wrong with this file is told like a network
          // failure; the next press tries the file again.
          DebugLog(std::string("download of one file failed unexpectedly: ") + x.what());
          Failure(s, kNetworkFailed);
        }
      }
    }
  }

  s.stop.Check();
  s.allDone = 1;
  ui.SetStartPictures(kInstallPictures);
  ui.SetControlText(kStatusLabel, kCompleteText);
  ui.SetControlText(kPercentLabel, L"100%");
  ui.SetProgressPos(100);
  s.statusLog.Log(L'D');
  s.statusLog.Report(L"D");
  sys.CopyOneFile(L"sysinfo.ini", dir + L"sysinfo.ini");
  for (int n = 5; n >= 1; --n) {
    s.stop.Check();
    ui.SetControlText(kStatusLabel, CountdownText(n));
    sys.Sleep(1000);
  }
  s.stop.Check();
  ui.RunOnUiThread(onComplete);
}

}  // namespace cv
