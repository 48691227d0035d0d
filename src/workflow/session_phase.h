// Where the session's workflow stands, held as one value that moves only
// through named transitions.
//
// Threads. The phase is changed on the user-interface thread only: the
// window's commands and the finish steps that workers hand over
// (IMainWindowSurface::RunOnUiThread) make every transition, so a command
// that reads the phase and then moves it is never overtaken by another
// transition. A worker that moves the workflow on (the download parks,
// completes or fails) hands that transition over as well. Any thread may
// read the phase: it is one value under one mutex, so a reader sees either
// the phase before a transition or the one after it. The download worker
// alone sets its measuring mark (MeasuringBegins/MeasuringEnds), which
// changes no phase.
//
// Legality. Each transition names the phases it may come from. One made
// from any other phase is a fault of the caller's logic, not of the player
// or the network: it fails an assertion in a debug build. A release build
// logs it (DebugLog) and leaves the phase as it was, and the transition
// returns false, so that the caller leaves out what the move would have
// begun (a worker, a message): a phase that stays where it was is one the
// window's commands already handle, whereas one forced onward could start
// a download without a check or an installer that was never verified.
// Once the program is ending (the stop token is set) the phase is Ending
// for good and every transition returns false without a word: workers may
// still finish a step meanwhile.
#pragma once

#include <atomic>
#include <initializer_list>

#include "platform/sync.h"

namespace cv {

class StopToken;

// Where the workflow stands, as the window's commands see it.
enum class Phase {
  NoFolder,     // no download folder (Session::CurrentPhase; never held here)
  Checking,     // a check runs (or none has finished since the last began)
  Ready,        // checked; the download can start
  Downloading,  // the download worker runs
  Paused,       // the download worker is parked (or about to be)
  Complete,     // every listed file is in place
  CheckAgain,   // the installer proved not to be the listed file: the next press checks again
  Ending,       // the close command has run
};

const char* PhaseName(Phase phase);

class SessionPhase {
 public:
  // Starts in Checking: the first check begins as the window opens.
  explicit SessionPhase(const StopToken& ending) : m_ending(ending) {}
  SessionPhase(const SessionPhase&) = delete;
  SessionPhase& operator=(const SessionPhase&) = delete;

  // The phase held (Ending once the program is ending).
  Phase Get() const;
  // A check has finished with a result since the last one began.
  bool Checked() const;
  // Every listed file is in place (Complete), also while the program ends.
  bool EveryFileInPlace() const;
  // The latest check was begun again after a failed verification.
  bool CheckedAgain() const;
  // The download worker has made its meter: a pause press reaches its transfers.
  bool Measuring() const;

  // The player chose another folder (Checking, Ready or CheckAgain): what
  // the check began again knew is forgotten, and a press no longer checks
  // again (CheckAgain becomes Ready) until the new folder's check begins.
  bool FolderChosen();
  // A check of the folder begins (Checking, Ready): Checking. A check of the
  // player's making, or of start-up: it never starts the download by itself.
  bool CheckStarted();
  // The download is handed to a new check that goes on with it by itself
  // when it finishes (CheckAgain, Downloading): Checking.
  bool CheckBegunAgain();
  // The check found what to download, or nothing (Checking): Ready or
  // Complete. `goOn` tells whether the check was begun again to go on with
  // the download (then it starts without a start letter).
  bool CheckFinished(bool everyFileInPlace, bool* goOn = nullptr);
  // The download worker starts (Ready): Downloading, not yet measuring.
  bool DownloadStarted();
  // The pause press (Downloading): Paused. `reachesTransfers` tells whether
  // the worker measures already; before that the press only marks the pause.
  bool PauseRequested(bool* reachesTransfers = nullptr);
  // The press that resumes (Paused): Downloading.
  bool Resumed();
  // The download worker parks after a pause, a failure it told or a stop of
  // its transfers (Downloading, Paused): Paused.
  bool Parked();
  // Every file is placed (Downloading, Paused): Complete.
  bool Completed();
  // The download worker ended unexpectedly, or could not be made
  // (Downloading, Paused): Ready; after its files were placed (Complete)
  // they stay so.
  bool DownloadFailed();
  // The installer is not the listed file (Complete): CheckAgain.
  bool InstallerRefused();

  // The download worker's measuring mark (from the worker's thread).
  void MeasuringBegins() { m_measuring.store(true); }
  void MeasuringEnds() { m_measuring.store(false); }

 private:
  // Moves to `to` when the phase is one of `from`; see Legality above.
  bool Move(const char* transition, std::initializer_list<Phase> from, Phase to);

  const StopToken& m_ending;
  mutable Mutex m_mutex;
  Phase m_phase = Phase::Checking;  // guarded by m_mutex; never NoFolder or Ending
  bool m_goOn = false;              // guarded by m_mutex; Checking: the finish goes on with the download
  bool m_checkedAgain = false;      // guarded by m_mutex
  std::atomic<bool> m_measuring{false};
};

}  // namespace cv
