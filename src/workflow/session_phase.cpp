/*
 * Names each phase for logging and moves the session's phase through guarded transitions. Every
 * transition takes m_mutex and goes through Move. Move refuses any change once the ending token is
 * requested, and refuses, logs and asserts on a move from a phase not in its list. The transitions
 * also carry flags: m_goOn from CheckBegunAgain to CheckFinished, m_checkedAgain, and m_measuring
 * for pauses.
 */
#include "workflow/session_phase.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <string>

#include "platform/stop_token.h"
#include "platform/debug_log.h"

namespace cv {

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::NoFolder:
      return "NoFolder";
    case Phase::Checking:
      return "Checking";
    case Phase::Ready:
      return "Ready";
    case Phase::Downloading:
      return "Downloading";
    case Phase::Paused:
      return "Paused";
    case Phase::Complete:
      return "Complete";
    case Phase::CheckAgain:
      return "CheckAgain";
    case Phase::Ending:
      return "Ending";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer.
  return "?";
}

Phase SessionPhase::Get() const {
  // Read before the lock, so once ending is requested Get reports Ending whatever phase is held.
  if (m_ending.Requested()) return Phase::Ending;
  std::lock_guard<Mutex> lock(m_mutex);
  return m_phase;
}

bool SessionPhase::Checked() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_phase != Phase::Checking;
}

bool SessionPhase::EveryFileInPlace() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_phase == Phase::Complete;
}

bool SessionPhase::CheckedAgain() const {
  std::lock_guard<Mutex> lock(m_mutex);
  return m_checkedAgain;
}

bool SessionPhase::Measuring() const { return m_measuring.load(); }

bool SessionPhase::Move(const char* transition, std::initializer_list<Phase> from, Phase to) {
  // Called with m_mutex held.
  if (m_ending.Requested()) return false;
  // Without assertions the refusal is only logged, and the caller sees false.
  if (std::find(from.begin(), from.end(), m_phase) == from.end()) {
    DebugLog(std::string("phase transition ") + transition + " refused in " + PhaseName(m_phase));
    assert(!"phase transition from a phase it may not come from");
    return false;
  }
  m_phase = to;
  return true;
}

bool SessionPhase::FolderChosen() {
  std::lock_guard<Mutex> lock(m_mutex);
  // CheckAgain becomes Ready, while Checking and Ready stay as they are, so for those two the move
  // only validates the phase.
  const Phase to = m_phase == Phase::CheckAgain ? Phase::Ready : m_phase;
  if (!Move("FolderChosen", {Phase::Checking, Phase::Ready, Phase::CheckAgain}, to)) return false;
  m_checkedAgain = false;
  return true;
}

bool SessionPhase::CheckStarted() {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!Move("CheckStarted", {Phase::Checking, Phase::Ready}, Phase::Checking)) return false;
  // The next CheckFinished hands this false out through goOn; only CheckBegunAgain sets it true.
  m_goOn = false;
  return true;
}

bool SessionPhase::CheckBegunAgain() {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!Move("CheckBegunAgain", {Phase::CheckAgain, Phase::Downloading}, Phase::Checking)) return false;
  m_goOn = true;
  m_checkedAgain = true;
  return true;
}

bool SessionPhase::CheckFinished(bool everyFileInPlace, bool* goOn) {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!Move("CheckFinished", {Phase::Checking}, everyFileInPlace ? Phase::Complete : Phase::Ready)) return false;
  // goOn may be null, and the flag is reset either way so it never carries into a later check.
  if (goOn) *goOn = m_goOn;
  m_goOn = false;
  return true;
}

bool SessionPhase::DownloadStarted() {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!Move("DownloadStarted", {Phase::Ready}, Phase::Downloading)) return false;
  // PauseRequested later hands this flag out through reachesTransfers.
  m_measuring.store(false);
  return true;
}

bool SessionPhase::PauseRequested(bool* reachesTransfers) {
  std::lock_guard<Mutex> lock(m_mutex);
  if (!Move("PauseRequested", {Phase::Downloading}, Phase::Paused)) return false;
  if (reachesTransfers) *reachesTransfers = m_measuring.load();
  return true;
}

bool SessionPhase::Resumed() {
  std::lock_guard<Mutex> lock(m_mutex);
  return Move("Resumed", {Phase::Paused}, Phase::Downloading);
}

bool SessionPhase::Parked() {
  std::lock_guard<Mutex> lock(m_mutex);
  // Paused is accepted too, so a worker parking after a pause press leaves the phase Paused.
  return Move("Parked", {Phase::Downloading, Phase::Paused}, Phase::Paused);
}

bool SessionPhase::Completed() {
  std::lock_guard<Mutex> lock(m_mutex);
  return Move("Completed", {Phase::Downloading, Phase::Paused}, Phase::Complete);
}

bool SessionPhase::DownloadFailed() {
  std::lock_guard<Mutex> lock(m_mutex);
  // A worker that fails after its files were placed (in the countdown) leaves them in place.
  const Phase to = m_phase == Phase::Complete ? Phase::Complete : Phase::Ready;
  return Move("DownloadFailed", {Phase::Downloading, Phase::Paused, Phase::Complete}, to);
}

bool SessionPhase::InstallerRefused() {
  std::lock_guard<Mutex> lock(m_mutex);
  // Only a completed download can have its installer refused; the phase then waits in CheckAgain
  // until FolderChosen or CheckBegunAgain moves it.
  return Move("InstallerRefused", {Phase::Complete}, Phase::CheckAgain);
}

}  // namespace cv
