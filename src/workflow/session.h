// One run of the downloader as the user-interface thread owns it: the
// configuration, the download folder, where the workflow stands, the workers
// and the latest check's result.
//
// Threads. The session is made on the user-interface thread before any
// worker and outlives them all. What workers share with that thread is held
// here and handed to them by reference: the stop request, the park gate, the
// live byte counts, the status log, and the flags below, each an atomic or a
// guarded value. The order in which the threads touch them is set by the
// workflows: the start button is hidden while a check runs, the folder button
// while a download runs, checkDone is set last by a check's finish step, and
// paused is set before the download worker parks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "workflow/check_result.h"
#include "workflow/configuration.h"
#include "workflow/progress.h"
#include "workflow/transfer_kit.h"
#include "workflow/worker.h"
#include "machineinfo/machine_info.h"
#include "platform/shared_value.h"
#include "platform/thread_pool.h"

namespace cv {

class IMainWindowSurface;
class ISystemServices;

// Where the workflow stands, as the window's commands see it.
enum class Phase {
  NoFolder,     // no download folder
  Checking,     // a check runs (or none has finished yet)
  Ready,        // checked; the download can start
  Downloading,  // the download worker runs
  Paused,       // the download worker is parked (or about to be)
  Complete,     // every listed file is in place
  CheckAgain,   // the installer proved not to be the listed file: the next press checks again
  Ending,       // the close command has run
};

class Session {
 public:
  // `window` may be set later (before the first worker starts).
  Session(Configuration configuration, ISystemServices& systemServices, IMachineInfoHost& host,
          IMainWindowSurface* window = nullptr)
      : config(std::move(configuration)), services(systemServices), statusLog(host), mainWindow(window) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The main window, as the workers see it; only once it is set.
  IMainWindowSurface& Ui() const { return *mainWindow.load(); }
  Phase CurrentPhase() const;

  // Read once at start-up; set before the first worker starts, then only read.
  Configuration config;
  ISystemServices& services;
  StatusLog statusLog;
  std::atomic<IMainWindowSurface*> mainWindow;

  // Set by the close command: workers do nothing more after their current step.
  StopRequest stop;
  WorkerGroup workers;
  // Where the download worker parks until the start command wakes it.
  ParkGate downloadGate{stop};
  // The running download worker, and the check last started by the folder choice.
  SharedValue<std::shared_ptr<Worker>> downloadThread;
  SharedValue<std::shared_ptr<Worker>> checkThread;

  // The download folder (ends in a backslash) or empty.
  SharedWString downloadDir;
  std::atomic<int> autoStart{0};         // folder restored from the registry
  std::atomic<int> autoPickedFolder{0};  // folder chosen automatically
  std::atomic<int> checkDone{0};         // a check finished normally
  std::atomic<int> allDone{0};           // every listed file is in place
  std::atomic<int> paused{0};            // the download worker is parked (or about to)
  // A listed file failed its verification (or no longer had its size) and
  // a new check is to go on with the download by itself: checkAgain, the
  // next press starts it (the installer was not as listed); continueAfter,
  // the check running now starts the download when it finishes; checkedAgain,
  // the latest check was such a check (set on the user-interface thread
  // before the check starts, read by the download worker after it).
  std::atomic<int> checkAgain{0};
  std::atomic<int> continueAfterCheck{0};
  std::atomic<int> checkedAgain{0};

  // The latest check's result; replaced whole by every check that gets that far.
  SharedValue<std::shared_ptr<const CheckResult>> lastCheck;
  // The bytes of the download: what the check found, then what is on disk.
  DownloadTotals totals;
  // Shows the download's progress on the main window; its counters are
  // written by the download's meters, its refresh runs on the UI thread.
  ProgressDisplay display{totals};
  // Stops every transfer of the download: set by the pause press (and by a
  // file that failed), cleared by the press that resumes and by a new start.
  TransferStop transferStop;
  // The download worker has made its meter: from then on a pause press
  // reaches its transfers (before, the press only marks the pause).
  std::atomic<bool> downloadMetered{false};
  // Transfer kits made ahead for the download's first transfers, and what
  // its patch updates take: their threads, their further connections.
  TransferKitShelf transferKits;
  ThreadPool updateThreads;
  TransportShelf spareConnections;

  // The close question is open (user-interface thread only).
  bool askingToClose = false;
};

inline Phase Session::CurrentPhase() const {
  if (stop.Requested()) return Phase::Ending;
  if (downloadDir.Get().empty()) return Phase::NoFolder;
  if (allDone.load()) return Phase::Complete;
  if (checkAgain.load()) return Phase::CheckAgain;
  if (!downloadThread.Get()) return checkDone.load() ? Phase::Ready : Phase::Checking;
  return paused.load() ? Phase::Paused : Phase::Downloading;
}

}  // namespace cv
