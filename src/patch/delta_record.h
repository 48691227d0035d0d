// The record beside a patch update's partial file (its format:
// delta_update.h), and what the update writes: the partial file, the
// record and the counts of its report, under one lock, as any of its
// threads may write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/local_file.h"
#include "download/transfer_observer.h"
#include "download/transfer_result.h"
#include "patch/block_match.h"
#include "patch/delta_update.h"
#include "platform/fs.h"
#include "platform/sync.h"

namespace cv {

// The record's first line, which names the file's version.
std::string RecordHead(const DeltaTarget& t);
// The record's line of one range.
std::string RecordLine(const FetchRange& r);
// The ranges a record vouches for: nothing when it is missing, of another
// version of the file, or damaged.
std::optional<std::vector<FetchRange>> ReadRecord(const DeltaTarget& t);
// The ranges in the order of their first bytes, those that overlap or
// touch merged into one.
std::vector<FetchRange> MergeRanges(std::vector<FetchRange> ranges);
// Where the part of `r` that `done` (merged) does not vouch for starts:
// past the recorded pieces at its start (r.first + r.length: all of it is
// there).
std::uint64_t UnrecordedFrom(const std::vector<FetchRange>& done, const FetchRange& r);

class DeltaOutput {
 public:
  // `observer` hears OnStart when the partial file is opened.
  DeltaOutput(const DeltaTarget& target, TransferObserver& observer) : m_t(target), m_observer(observer) {}
  DeltaOutput(const DeltaOutput&) = delete;
  DeltaOutput& operator=(const DeltaOutput&) = delete;

  // Opens the partial file and its record: what a record of this version
  // vouches for is kept, anything else starts afresh; the record is written
  // anew, its ranges merged. An end when either file fails.
  std::optional<DeltaReport> Open();

  // Once open (the record's ranges are only read then): whether the record
  // vouches for all of [first, first + length), and where the part of `r`
  // it does not vouch for starts.
  bool Recorded(std::uint64_t first, std::uint64_t length) const;
  std::uint64_t UnrecordedFrom(const FetchRange& r) const { return cv::UnrecordedFrom(m_done, r); }

  // Writes bytes at `at` of the partial file and counts them as fetched or
  // as copied; the fault when the write fails.
  std::optional<FileFault> WriteFetched(std::uint64_t at, const char* data, std::size_t n);
  std::optional<FileFault> WriteCopied(std::uint64_t at, const char* data, std::size_t n);
  // Reads [at, at + n) of the partial file back into `into`: an end when the
  // read fails, or when the file is shorter than its record says (not this
  // program's).
  std::optional<DeltaReport> ReadBack(std::uint64_t at, char* into, std::size_t n);
  // Appends the line of `r` to the record; the fault when that fails.
  std::optional<FileFault> Record(const FetchRange& r);
  void CountMapBytes(std::uint64_t n);

  // A report with the counts so far.
  DeltaReport Report(DeltaEnd end, const TransferResult& transfer);
  DeltaReport End(DeltaEnd end) { return Report(end, TransferResult{}); }
  DeltaReport Failed(const TransferResult& transfer) { return Report(DeltaEnd::Failed, transfer); }
  DeltaReport Failed(TransferKind kind, FileFault fault = FileFault::None) {
    return Failed(TransferResult{kind, RequestFailure{}, fault});
  }

 private:
  std::optional<FileFault> Write(std::uint64_t at, const char* data, std::size_t n, std::uint64_t DeltaReport::*count);

  const DeltaTarget& m_t;
  TransferObserver& m_observer;
  // The counts (the end is set only in the copies handed out), the partial
  // file and the record are guarded by m_mutex.
  Mutex m_mutex;
  DeltaReport m_counts;
  LocalFile m_partial;
  LocalFile m_record;
  std::vector<FetchRange> m_done;  // the record's ranges, in order, merged; read only once made
};

}  // namespace cv
