// The size queries of one check. The check thread asks for an entry's size
// as soon as it finds that the entry must be downloaded and the manifest
// gives no size for it, and goes on with the next file while up to
// kSizeQuerySlots queries run, each slot a thread with its own transport,
// started when a query finds no idle slot. Nothing asked: no slot, no
// request. Results are
// taken by entry. A query that failed in a way worth another try (no
// connection, a time-out, 408, 429, 500, 502, 503, 504: see retry.h) is
// asked again when all the others are done, by the check thread alone, at
// most kMaxTries times in all, each after the wait of the query's own
// RetrySchedule (the Retry-After the answer named replaces the drawn wait;
// either at most kMaxRetryWaitMs). Past kDeadlineMs from the first query,
// the sizes not yet known count as unknown. The destructor stops the slots
// after their query in hand (each request has its own deadline) and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace cv {

class ISystemServices;
class StopToken;

class SizeQueries {
 public:
  static constexpr std::size_t kSizeQuerySlots = 8;
  static constexpr std::uint32_t kMaxRetryWaitMs = 5000;
  static constexpr unsigned kMaxTries = 3;
  static constexpr std::chrono::milliseconds kDeadlineMs{10 * 60 * 1000};

  // The download address of every entry, by entry; the check's services and
  // stop request.
  SizeQueries(std::vector<std::wstring> urls, ISystemServices& sys, const StopToken& stop);
  SizeQueries(const SizeQueries&) = delete;
  SizeQueries& operator=(const SizeQueries&) = delete;
  ~SizeQueries();

  // Check thread: queues the query of entry i.
  void Ask(std::size_t i);

  // Check thread: the size of an asked entry; nothing when its query failed.
  // Waits for it, ending the check (stop.Check) when the program ends meanwhile.
  std::optional<std::uint64_t> Get(std::size_t i);

 private:
  struct Result {
    bool done = false;
    std::optional<std::uint64_t> size;
    RequestFailure failure;  // when the query failed: worth another (transient) or not
    std::uint32_t answeredTick = 0;
  };

  bool PastDeadline() const { return std::chrono::steady_clock::now() >= m_deadline; }
  IHttpTransport& Own();
  Result Query(IHttpTransport& transport, std::size_t i);
  // The next queued entry; nothing when the slot is to end.
  std::optional<std::size_t> Next();
  void Slot();

  const std::vector<std::wstring> m_urls;
  ISystemServices& m_sys;
  const StopToken& m_stop;
  HeadSupport m_head;  // a server that refuses HEAD is asked with GET for the rest of the check
  Mutex m_mutex;
  ConditionVariable m_cv;
  std::vector<Result> m_results;    // guarded by m_mutex
  std::deque<std::size_t> m_pending;  // asked, not yet taken by a slot; guarded by m_mutex
  std::size_t m_alive = 0;          // slots started and not ended; guarded by m_mutex
  std::size_t m_idle = 0;           // slots waiting for a query; guarded by m_mutex
  bool m_quit = false;              // guarded by m_mutex
  bool m_cannotStart = false;       // guarded by m_mutex
  std::vector<Thread> m_threads;          // the check thread's
  std::unique_ptr<IHttpTransport> m_own;  // the check thread's: queries no slot can take, and the second tries
  const std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace cv
