/*
 * Opens the old copy and runs MatchBlocks over it on a pooled thread, or inline when no thread
 * starts, then publishes whether it finished or failed.
 */
#include "patch/delta_search.h"

#include <optional>
#include <system_error>

namespace cv {

bool Search::Start(const std::wstring& path) {
  if (!m_old.Open(path)) return false;
  try {
    m_thread = m_threads.Run([this] { Run(); });
  } catch (const std::system_error&) {
    Run();  // no thread to be had: searched before the pass
  }
  return true;
}

void Search::Stop() {
  m_stop = true;
  m_thread.Join();
}

void Search::Run() {
  MatchFollower follower{m_found, m_scanned};
  std::optional<BlockMatches> m;
  try {
    m = MatchBlocks(m_header, m_blocks, m_old, [this] { return m_stop.load(); }, &follower);
  } catch (...) {
  }
  // A stopped search also returns nothing: only a search that was not stopped counts as failed.
  if (!m && !m_stop.load()) m_failed = true;
  m_finished.store(true, std::memory_order_release);
}

}  // namespace cv
