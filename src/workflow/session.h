// One run of the downloader as the user-interface thread owns it: the
// configuration, the download folder, where the workflow stands, the workers
// and the latest check's result.
//
// Threads. The session is made on the user-interface thread before any
// worker and outlives them all. What workers share with that thread is held
// here and handed to them by reference: the stop tokens, the park gate, the
// phase, the live byte counts, the status log and the values below, each an
// atomic or a guarded value. The phase moves only through its transitions,
// on the user-interface thread (session_phase.h); the rest is written where
// its comment says.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "workflow/check_result.h"
#include "workflow/configuration.h"
#include "workflow/progress.h"
#include "workflow/session_phase.h"
#include "workflow/transfer_kit.h"
#include "workflow/worker.h"
#include "machineinfo/machine_info.h"
#include "platform/shared_value.h"
#include "platform/stop_token.h"
#include "platform/thread_pool.h"

namespace cv {

class IMainWindowSurface;
class ISystemServices;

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
  // The phase as the window's commands see it: Ending once the program
  // ends, NoFolder while there is no download folder (whatever the
  // workflow's phase underneath), else the phase held.
  Phase CurrentPhase() const;

  // Read once at start-up; set before the first worker starts, then only read.
  Configuration config;
  ISystemServices& services;
  StatusLog statusLog;
  std::atomic<IMainWindowSurface*> mainWindow;

  // Set by the close command: workers do nothing more after their current step.
  StopToken stop;
  // Where the workflow stands; see session_phase.h for who moves it.
  SessionPhase phase{stop};
  WorkerGroup workers;
  // Where the download worker parks until the start command wakes it.
  ParkGate downloadGate{stop};
  // The running download worker, and the check last started by the folder choice.
  SharedValue<std::shared_ptr<Worker>> downloadThread;
  SharedValue<std::shared_ptr<Worker>> checkThread;

  // The download folder (ends in a backslash) or empty.
  SharedWString downloadDir;
  // How the folder was chosen (user-interface thread): restored from the
  // registry (its check starts the download by itself), or automatically
  // (a check that finds too little space may move it to another drive).
  std::atomic<bool> autoStart{false};
  std::atomic<bool> autoPickedFolder{false};

  // The latest check's result; replaced whole by every check that gets that far.
  SharedValue<std::shared_ptr<const CheckResult>> lastCheck;
  // The bytes of the download: what the check found, then what is on disk.
  DownloadTotals totals;
  // Shows the download's progress on the main window; its counters are
  // written by the download's meters, its refresh runs on the UI thread.
  ProgressDisplay display{totals};
  // Stops every transfer of the download after the chunk in hand, and every
  // transfer that starts later at its first chunk: set by the pause press
  // (and by a file that failed), cleared by the press that resumes and by a
  // new start; stopped too while the program ends. The session owns it, so
  // that the window's commands never reach into a download worker's own
  // objects, which may be gone.
  StopToken transferStop{stop};
  // Transfer kits made ahead for the download's first transfers, and what
  // its patch updates take: their threads, their further connections.
  TransferKitShelf transferKits;
  ThreadPool updateThreads;
  TransportShelf spareConnections;

  // The close question is open (user-interface thread only).
  bool askingToClose = false;
};

inline Phase Session::CurrentPhase() const {
  const Phase held = phase.Get();
  if (held != Phase::Ending && downloadDir.Get().empty()) return Phase::NoFolder;
  return held;
}

}  // namespace cv
