#include "workflow/download_rounds.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "workflow/configuration.h"
#include "workflow/services.h"
#include "workflow/session.h"
#include "workflow/surface.h"
#include "workflow/transfer_kit.h"
#include "workflow/ui_texts.h"
#include "workflow/worker.h"
#include "patch/delta_update.h"
#include "download/http_downloader.h"
#include "download/retry.h"
#include "platform/debug_log.h"
#include "platform/scope_guard.h"

namespace cv {

namespace {

using Clock = std::chrono::steady_clock;

// How often the download worker looks at the stop requests and the record
// while transfers run.
constexpr auto kWorkerPoll = std::chrono::milliseconds(250);
// Once transfers are asked to stop, how long the worker waits for them: a
// transfer answers within a read's wait, or once a request that is waiting
// for its answer's head reaches its deadline (HttpTimeouts: 5 s to connect,
// 60 s to the head). A transfer that takes longer keeps its file to itself
// and the worker goes on without it.
constexpr auto kTransferStopGrace = std::chrono::seconds(75);
// When the program is ending: how long the worker waits for its transfers
// before it writes the record, within the close command's wait for workers.
constexpr auto kClosingWait = std::chrono::milliseconds(1000);

// What the player is told when `path` cannot be deleted, written or renamed.
std::wstring FileFaultText(FileFault fault, const std::wstring& path) {
  switch (fault) {
    case FileFault::InUse:
      return FileInUseText(path);
    case FileFault::Folder:
      return FolderInPlaceText(path);
    case FileFault::DiskFull:
      return kDiskFull;
    case FileFault::None:
    case FileFault::Other:
      break;
  }
  return FileFailedText(path);
}

// The listed file as the check found it in `folder`.
ListedFile ListedFileOf(const CheckedEntry& e, const std::wstring& folder) {
  ListedFile f;
  f.url = e.url;
  f.localPath = e.localPath;
  f.folder = folder;
  // Every entry's digest is 32 lowercase hexadecimal digits (a line without
  // one is no entry).
  f.digest.assign(e.digest, 32);
  f.size = e.KnownSize();
  f.otherCopy = e.digestDiffers;
  f.partialStale = e.partialStale;
  f.sidecarFound = e.sidecarFound;
  f.mayPatch = e.MayUpdateFromOldCopy();
  return f;
}


// Shows the progress on the window now and returns when it is shown: a
// transfer takes back bytes it counted, before they leave the disk.
void ShowTakeBackNow(Session& s) {
  try {
    IMainWindowSurface& ui = s.Ui();
    ui.RunOnUiThread([&s, &ui] { RefreshProgress(s, ui, s.services.TickCount()); });
  } catch (const WorkerStopped&) {
    // The program is ending: nothing more is shown, and the transfer stops
    // at its next step.
  }
}

}  // namespace

PendingFile::PendingFile(const CheckedEntry& e, const std::wstring& folder)
    : entry(&e), transfer(ListedFileOf(e, folder)) {}

DownloadRun::DownloadRun(Session& session, std::shared_ptr<const CheckResult> checked, const std::wstring& dir)
    : s(session),
      check(std::move(checked)),
      meter(s.totals, s.transferStop, s.display, [&sys = s.services] { return sys.TickCount(); },
            [&s = s] { ShowTakeBackNow(s); }),
      record(check ? check->verified : DigestRecord(), dir) {}

bool DownloadRun::Stopping() const { return s.transferStop.Requested(); }

Outcome Told(const std::wstring& text) { return Outcome{Outcome::Told, text}; }

namespace {

// Waits `ms` before a file's transfer tries again (the session's clock),
// cut short by the transfer stop token; false when the transfers are asked
// to stop meanwhile (a pause, another file's failure). Ends the transfer
// when the program ends.
bool WaitToRetry(DownloadRun& run, TransferMeter& observer, std::uint32_t ms) {
  Session& s = run.s;
  observer.RetryWaitBegins();
  const ScopeGuard waited([&observer] { observer.RetryWaitEnded(); });
  s.services.SleepUnlessStopped(ms, s.transferStop);
  s.stop.Check();
  return !run.Stopping();
}

// What the player is told of a file's turn, and what the record keeps of it.
Outcome OutcomeOf(DownloadRun& run, PendingFile& f, const FileResult& r) {
  switch (r.kind) {
    case FileResult::Placed:
      // The next check takes this digest while the file stays as it is.
      if (r.stamp) run.record.Add(f.entry->relPath, *r.stamp, r.digest);
      f.meter.reset();  // its bytes stay counted
      return Outcome{Outcome::Placed, {}};
    case FileResult::Stopped:
      return Outcome{Outcome::Stopped, {}};
    case FileResult::Blocked:
      return Outcome{Outcome::Blocked, FileFaultText(r.fault, r.path)};
    case FileResult::FileFailed:
      return Told(FileFaultText(r.fault, r.path));
    case FileResult::Network:
      return Told(kNetworkFailed);
    case FileResult::Stale:
      return Outcome{Outcome::Stale, {}};
    case FileResult::Unexpected:
      break;
  }
  return Told(kDownloadAgain);
}

// What a file's transfer works with on this transfer thread.
TransferMeans MeansOf(Session& s, HttpDownloader& downloader, HashingSink& sink, TransferMeter& observer) {
  // A patch update's further connections: those made ahead first.
  auto moreConnections = [&s]() -> std::unique_ptr<IHttpTransport> {
    std::unique_ptr<IHttpTransport> made = s.spareConnections.Take();
    return made ? std::move(made) : s.services.MakeTransport();
  };
  return TransferMeans{downloader, sink, observer, s.services,
                       PatchMeans{s.updateThreads, std::move(moreConnections),
                                  std::clamp(s.config.connections, 1, kMaxRangesInFlight)}};
}

// Takes one file as far as it goes (FileTransfer::Run); the file's
// transfer says where the next round goes on. A transfer that fails for a
// reason that may pass (the network, a busy server) is tried again by itself
// (RetryLoop) until the schedule gives up: then a network failure is told.
// Another size on the server makes the file Stale (the next try comes after
// a new check).
Outcome TakeFile(DownloadRun& run, PendingFile& f, HttpDownloader& downloader, HashingSink& sink) {
  Session& s = run.s;
  if (!f.meter) {
    f.meter = std::make_unique<TransferMeter>(run.meter);
    f.meter->BeginFile(f.entry->size, f.entry->presentCounted);
  }
  TransferMeter& observer = *f.meter;
  const TransferMeans means = MeansOf(s, downloader, sink, observer);
  FileResult r;
  RetrySchedule retries(RandomDraw());
  const RetryAttempt attempt = [&]() -> std::optional<RequestFailure> {
    r = f.transfer.Run(means);
    if (r.failure) s.stop.Check();
    return r.failure;
  };
  const RetryWait wait = [&run, &observer](std::uint32_t ms) { return WaitToRetry(run, observer, ms); };
  const RetryEnd end = RetryLoop(retries, attempt, wait, [&s] { return s.services.TickCount(); });
  if (end == RetryEnd::Stopped) return Outcome{Outcome::Stopped, {}};
  return OutcomeOf(run, f, r);
}

// Gives a transfer thread of round `round` the next file of the round's
// queue; nothing when the queue is done, the round is over or the transfers
// are asked to stop.
PendingFile* Claim(DownloadRun& run, int round) {
  std::lock_guard<Mutex> lock(run.mutex);
  if (round != run.round || run.Stopping() || run.next >= run.queue.size()) return nullptr;
  PendingFile* f = run.queue[run.next++];
  f->busy = true;
  return f;
}

// The file's turn has ended; a failure asks every other transfer to stop
// (the worker clears the request when the next press resumes).
void Release(DownloadRun& run, PendingFile& f, Outcome outcome) {
  {
    std::lock_guard<Mutex> lock(run.mutex);
    if (outcome.Failed()) run.s.transferStop.Request();
    f.outcome = std::move(outcome);
    f.busy = false;
  }
  run.changed.notify_all();
}

// One transfer thread of a round: its own kit (a transport with one
// kept-alive connection, and a hashing sink), made ahead or made here, and
// downloader; takes the round's files in order until none is left or the
// transfers are asked to stop.
void TransferThread(DownloadRun& run, int round) {
  const ScopeGuard ended([&run, round] {
    {
      std::lock_guard<Mutex> lock(run.mutex);
      if (round == run.round) --run.running;
    }
    run.changed.notify_all();
  });
  // One for every file of this thread: its buffers and threads are made once.
  std::unique_ptr<TransferKit> kit;
  std::optional<HttpDownloader> downloader;
  while (PendingFile* f = Claim(run, round)) {
    Outcome outcome;
    try {
      if (!kit) {
        kit = run.s.transferKits.Take();
        if (!kit) kit = std::make_unique<TransferKit>();
      }
      if (!kit->transport) kit->transport = run.s.services.MakeTransport();
      if (!downloader) downloader.emplace(*kit->transport);
      outcome = TakeFile(run, *f, *downloader, kit->sink);
    } catch (const WorkerStopped&) {
      outcome = Outcome{Outcome::Stopped, {}};
    } catch (const std::exception& x) {
      // Whatever went wrong with this file is told like a network failure;
      // the next press tries the file again.
      DebugLog(std::string("download of one file failed unexpectedly: ") + x.what());
      outcome = Told(kNetworkFailed);
    } catch (...) {
      DebugLog("download of one file failed unexpectedly");
      outcome = Told(kNetworkFailed);
    }
    Release(run, *f, std::move(outcome));
  }
}
// Waits until the round's transfer threads have ended (or, once they are
// asked to stop, at most kTransferStopGrace), writing the record on the way.
// Ends the worker when the program is ending.
void WaitForRound(DownloadRun& run) {
  Session& s = run.s;
  std::optional<Clock::time_point> stopDeadline;
  std::unique_lock<Mutex> lock(run.mutex);
  while (run.running > 0) {
    run.changed.wait_for(lock, kWorkerPoll);
    if (s.stop.Requested()) {
      // The program ends: the transfers stop after their chunk in hand.
      run.changed.wait_for(lock, kClosingWait, [&] { return run.running == 0; });
      lock.unlock();
      run.record.Save(true);
      s.stop.Check();
    }
    if (!stopDeadline && run.Stopping()) stopDeadline = Clock::now() + kTransferStopGrace;
    if (stopDeadline && Clock::now() >= *stopDeadline) {
      DebugLog("a transfer did not stop in time; its file waits for it");
      break;
    }
    lock.unlock();
    run.record.Save(false);
    lock.lock();
  }
}

}  // namespace

bool WaitForHeldFiles(DownloadRun& run) {
  const Clock::time_point deadline = Clock::now() + kTransferStopGrace;
  std::unique_lock<Mutex> lock(run.mutex);
  for (;;) {
    if (std::none_of(run.files.begin(), run.files.end(), [](const PendingFile& f) { return f.busy; })) return true;
    if (run.s.stop.Requested() || Clock::now() >= deadline) break;
    run.changed.wait_for(lock, kWorkerPoll);
  }
  lock.unlock();
  run.s.stop.Check();
  return false;
}

RoundEnd RunRound(const std::shared_ptr<DownloadRun>& shared, int connections) {
  DownloadRun& run = *shared;
  Session& s = run.s;
  int round = 0;
  std::size_t queued = 0;
  bool held = false;  // some file is still held by a transfer that did not stop in time
  {
    std::lock_guard<Mutex> lock(run.mutex);
    round = ++run.round;
    run.queue.clear();
    run.next = 0;
    run.running = 0;
    for (PendingFile& f : run.files) {
      if (f.busy) {
        held = true;
        continue;
      }
      f.outcome = Outcome{};
      if (!f.transfer.Placed()) run.queue.push_back(&f);
    }
    queued = run.queue.size();
  }
  if (queued == 0 && !held) return RoundEnd{true, std::nullopt};
  if (queued == 0) {
    // Only files that a transfer still holds are left: wait for it once more.
    if (WaitForHeldFiles(run)) return RoundEnd{};  // the next round takes them
    return RoundEnd{false, Told(kNetworkFailed)};
  }

  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(connections), queued);
  std::size_t started = 0;
  for (std::size_t i = 0; i < threads; ++i, ++started) {
    {
      std::lock_guard<Mutex> lock(run.mutex);
      ++run.running;
    }
    std::shared_ptr<Worker> w = Worker::Start(s.workers, [shared, round] { TransferThread(*shared, round); });
    if (!w) {
      std::lock_guard<Mutex> lock(run.mutex);
      --run.running;
      break;
    }
  }

  if (started == 0) return RoundEnd{false, Told(kNetworkFailed)};  // no transfer thread could be made
  WaitForRound(run);

  RoundEnd end;
  std::lock_guard<Mutex> lock(run.mutex);
  // A transfer that outlived the grace no longer counts for this round.
  ++run.round;
  bool allPlaced = true;
  for (PendingFile& f : run.files) {
    if (f.busy) {
      allPlaced = false;
      continue;
    }
    if (!f.transfer.Placed()) allPlaced = false;
    if (!end.failure && f.outcome.Failed()) end.failure = f.outcome;
    if (f.outcome.kind == Outcome::Stale) end.stale = true;
  }
  end.complete = allPlaced;
  return end;
}

}  // namespace cv
