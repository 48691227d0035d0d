/*
 * Keeps the digest record under a mutex, so transfer threads can Add at any time. Save copies the
 * record under the lock, writes the copy outside it, and is throttled by kRecordSaveInterval
 * unless `now` is given.
 */
#include "workflow/record_keeper.h"

#include <mutex>
#include <utility>

namespace cv {

RecordKeeper::RecordKeeper(DigestRecord record, std::wstring dir)
    : m_dir(std::move(dir)), m_record(std::move(record)), m_saved(Clock::now()) {}

void RecordKeeper::Add(const std::wstring& rel, const FileStamp& stamp, const std::string& digest) {
  std::lock_guard<Mutex> lock(m_mutex);
  m_record.Set(rel, stamp, digest);
  m_dirty = true;
}

void RecordKeeper::Save(bool now) {
  DigestRecord copy;
  {
    std::lock_guard<Mutex> lock(m_mutex);
    if (!m_dirty || (!now && Clock::now() - m_saved < kRecordSaveInterval)) return;
    copy = m_record;
    // Clearing the flag before the write means an Add made during the write sets it again and gets
    // its own later save.
    m_dirty = false;
    m_saved = Clock::now();
  }
  if (!copy.Save(m_dir)) {
    // Tried again at the next save.
    std::lock_guard<Mutex> lock(m_mutex);
    // The record in memory still holds every entry, so marking it dirty lets the next Save write
    // them all.
    m_dirty = true;
  }
}

}  // namespace cv
