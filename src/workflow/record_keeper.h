// The digest record as a download adds to it: entries are kept in memory
// and the whole record is written at most every kRecordSaveInterval, and at
// every stop. Transfers add from their threads; only the download worker
// writes.
#pragma once

#include <chrono>
#include <string>

#include "workflow/digest_record.h"
#include "platform/fs.h"
#include "platform/sync.h"

namespace cv {

// The digest record is written at most this often while files are placed
// (and at every stop): a record that lost its last entries to a kill only
// costs a new reading of those files.
inline constexpr auto kRecordSaveInterval = std::chrono::seconds(5);

class RecordKeeper {
 public:
  RecordKeeper(DigestRecord record, std::wstring dir);

  void Add(const std::wstring& rel, const FileStamp& stamp, const std::string& digest);

  // Writes the record when something was added since it was last written:
  // at once with `now`, else once kRecordSaveInterval has passed.
  void Save(bool now);

 private:
  using Clock = std::chrono::steady_clock;

  const std::wstring m_dir;
  Mutex m_mutex;
  DigestRecord m_record;  // guarded by m_mutex
  bool m_dirty = false;   // guarded by m_mutex
  Clock::time_point m_saved;  // guarded by m_mutex
};

}  // namespace cv
