/*
 * Keeps a patch update's partial file and its record. The record is a text file with a head line
 * naming the target's MD5 and size, then one "first length" line per range that is recorded as
 * written. Open checks the record against the partial file, merges its ranges, rewrites it and
 * tells the observer how many bytes are kept. The update's threads then write, read back and
 * record through DeltaOutput. Its mutex keeps each seek together with its read or write, and
 * guards the counts that Report copies out.
 */
#include "patch/delta_record.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "platform/text_scan.h"

namespace cv {

namespace {

// A record longer than this is not one this program wrote.
constexpr std::size_t kMaxRecord = 16 * 1024 * 1024;

}  // namespace

std::string RecordHead(const DeltaTarget& t) { return "cvdelta 1 " + t.md5 + " " + std::to_string(t.size) + "\n"; }

std::string RecordLine(const FetchRange& r) { return std::to_string(r.first) + " " + std::to_string(r.length) + "\n"; }

// The whole record is void (nullopt) if it is missing or reached kMaxRecord, since it may then be
// cut. The same holds for a head naming another MD5 or size, and for any malformed or out-of-range
// line. Open then empties the partial file.
std::optional<std::vector<FetchRange>> ReadRecord(const DeltaTarget& t) {
  const std::optional<std::string> text = ReadFileHead(t.recordPath, kMaxRecord);
  const std::string head = RecordHead(t);
  if (!text || text->size() >= kMaxRecord || text->compare(0, head.size(), head) != 0) return std::nullopt;
  std::vector<FetchRange> done;
  std::string_view rest = std::string_view(*text).substr(head.size());
  for (;;) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // the last line was cut off: ignored
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const auto first = ParseDecimal(line.substr(0, blank));
    const auto length = ParseDecimal(line.substr(blank + 1));
    // The length is tested against t.size - first, so first + length cannot overflow. With size
    // 100, the line "90 20" fails because 20 > 10.
    if (!first || !length || *length == 0 || *first > t.size || *length > t.size - *first) return std::nullopt;
    done.push_back(FetchRange{*first, *length});
  }
  return done;
}

// Sorts by start, then joins ranges that overlap or touch. For example, {0,10}, {10,5}, {20,3}
// give {0,15}, {20,3}. Through the max, a range lying inside another leaves that one unchanged.
std::vector<FetchRange> MergeRanges(std::vector<FetchRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const FetchRange& a, const FetchRange& b) { return a.first < b.first; });
  std::vector<FetchRange> merged;
  for (const FetchRange& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().first + merged.back().length) {
      FetchRange& last = merged.back();
      last.length = std::max(last.length, r.first + r.length - last.first);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Returns where the unrecorded part of r begins, walking the sorted ranges from r's start. With
// done {0,100} and r {50,100} the result is 100. It is r's end when all of r is recorded, and
// r.first when its start is not.
std::uint64_t UnrecordedFrom(const std::vector<FetchRange>& done, const FetchRange& r) {
  const std::uint64_t end = r.first + r.length;
  std::uint64_t at = r.first;
  for (const FetchRange& d : done) {
    if (d.first > at) break;
    if (at - d.first < d.length) at = std::min(end, d.first + d.length);
  }
  return at;
}

std::optional<DeltaReport> DeltaOutput::Open() {
  if (!m_partial.Open(m_t.partialPath)) return Failed(DownloadFileError, m_partial.Fault());
  std::optional<std::vector<FetchRange>> done = ReadRecord(m_t);
  std::uint64_t partialLength = 0;
  if (!m_partial.Length(partialLength)) return Failed(DownloadFileError, m_partial.Fault());
  // The record cannot describe a partial file longer than the target, so both are discarded.
  if (partialLength > m_t.size) done.reset();
  const bool emptied = !done;
  if (emptied) {
    // The observer hears it before the bytes go.
    m_observer.OnStart(m_t.size, 0);
    if (!m_partial.Truncate()) return Failed(DownloadFileError, m_partial.Fault());
    done.emplace();
  }
  // Merging leaves no two ranges touching, which Recorded relies on.
  m_done = MergeRanges(std::move(*done));
  std::uint64_t kept = 0;
  std::string recordText = RecordHead(m_t);
  for (const FetchRange& r : m_done) {
    kept += r.length;
    recordText += RecordLine(r);
  }
  // Written anew: merged, and no cut-off line to append to.
  if (!m_record.Open(m_t.recordPath) || !m_record.Truncate() ||
      !m_record.WriteAll(recordText.data(), recordText.size())) {
    return Failed(DownloadFileError, m_record.Fault());
  }
  if (!emptied) m_observer.OnStart(m_t.size, kept);
  return std::nullopt;
}

// Binary search for the last range starting at or before first. The answer is true only when
// [first, first + length) lies inside that one range. The ranges are those Open merged.
bool DeltaOutput::Recorded(std::uint64_t first, std::uint64_t length) const {
  auto r = std::upper_bound(m_done.begin(), m_done.end(), first,
                            [](std::uint64_t at, const FetchRange& d) { return at < d.first; });
  if (r == m_done.begin()) return false;
  --r;
  return first + length <= r->first + r->length;
}

std::optional<FileFault> DeltaOutput::Write(std::uint64_t at, const char* data, std::size_t n,
                                            std::uint64_t DeltaReport::*count) {
  std::lock_guard<Mutex> lock(m_mutex);
  // The lock keeps another thread's seek from landing between this seek and its write. count picks
  // which tally grows: fetched or copied.
  if (!m_partial.Seek(at) || !m_partial.WriteAll(data, n)) return m_partial.Fault();
  m_counts.*count += n;
  return std::nullopt;
}

std::optional<FileFault> DeltaOutput::WriteFetched(std::uint64_t at, const char* data, std::size_t n) {
  return Write(at, data, n, &DeltaReport::fetched);
}

std::optional<FileFault> DeltaOutput::WriteCopied(std::uint64_t at, const char* data, std::size_t n) {
  return Write(at, data, n, &DeltaReport::copied);
}

std::optional<DeltaReport> DeltaOutput::ReadBack(std::uint64_t at, char* into, std::size_t n) {
  std::optional<FileFault> fault;
  bool tooShort = false;
  {
    std::lock_guard<Mutex> lock(m_mutex);
    if (!m_partial.Seek(at)) {
      fault = m_partial.Fault();
    } else {
      for (std::size_t got = 0; got < n;) {
        const std::int64_t r = m_partial.Read(into + got, n - got);
        // A negative read is a file fault. Zero means the partial file ends before n bytes, which
        // ends the update with FetchWhole rather than a failure.
        if (r <= 0) {
          if (r < 0) fault = m_partial.Fault();
          tooShort = r == 0;
          break;
        }
        got += static_cast<std::size_t>(r);
      }
    }
  }
  // The report takes the lock again.
  if (fault) return Failed(DownloadFileError, *fault);
  if (tooShort) return End(DeltaEnd::FetchWhole);
  return std::nullopt;
}

std::optional<FileFault> DeltaOutput::Record(const FetchRange& r) {
  const std::string line = RecordLine(r);
  std::lock_guard<Mutex> lock(m_mutex);
  // Open rewrote the record with no cut-off line, so each appended line starts a line of its own.
  if (!m_record.WriteAll(line.data(), line.size())) return m_record.Fault();
  return std::nullopt;
}

void DeltaOutput::CountMapBytes(std::uint64_t n) {
  std::lock_guard<Mutex> lock(m_mutex);
  m_counts.mapBytes += n;
}

// Takes m_mutex itself, so it must not be reached while the caller holds it.
DeltaReport DeltaOutput::Report(DeltaEnd end, const TransferResult& transfer) {
  std::lock_guard<Mutex> lock(m_mutex);
  DeltaReport r = m_counts;
  r.end = end;
  r.transfer = transfer;
  return r;
}

}  // namespace cv
