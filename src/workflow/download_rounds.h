// The rounds of one download: up to `connections` transfer threads take the
// files still to fetch in manifest order, and each file's transfer
// (transfer/file_transfer.h) takes it as far as it goes, until every file is
// placed or the transfers are asked to stop (a pause, a file's failure, the
// program ending). What the worker shows of a round, and what follows it, is
// the download worker's (download_workflow.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workflow/check_result.h"
#include "workflow/progress.h"
#include "workflow/record_keeper.h"
#include "transfer/file_transfer.h"
#include "platform/sync.h"

namespace cv {

class Session;

// How one file's turn in a round ended.
struct Outcome {
  enum Kind {
    None,     // not taken in this round
    Placed,   // verified and under its final name
    Stopped,  // asked to stop (a pause, another file's failure, the program ending)
    Told,     // a failure: its message, the service page and "E"
    Blocked,  // a file in the way: its message alone
    // Failed its verification, or the server's file is no longer of the
    // listed size: the manifests may have changed since the check, so a new
    // check comes before the next try. The other transfers go on.
    Stale,
  } kind = None;
  std::wstring text;  // the message of Told and Blocked

  bool Failed() const { return kind == Told || kind == Blocked; }
};

// A failure the player is told of with its message, the service page and "E".
Outcome Told(const std::wstring& text);

// One listed file that needs a download, as the transfers and the worker
// share it. A transfer that has claimed it (busy) alone touches its
// transfer and meter; the claim and its release go through the run's mutex.
struct PendingFile {
  PendingFile(const CheckedEntry& e, const std::wstring& folder);

  const CheckedEntry* entry = nullptr;
  FileTransfer transfer;                 // the file on disk: where the next round goes on
  std::unique_ptr<TransferMeter> meter;  // counts the file's bytes while it is not placed
  // Guarded by the run's mutex.
  bool busy = false;
  Outcome outcome;
};
// What the download worker and its transfer threads share, owned by all of
// them: a transfer thread that outlives the worker (the program ending, a
// call that does not come back in time) never touches freed memory.
struct DownloadRun {
  DownloadRun(Session& session, std::shared_ptr<const CheckResult> checked, const std::wstring& dir);

  Session& s;
  const std::shared_ptr<const CheckResult> check;
  DownloadMeter meter;
  RecordKeeper record;

  Mutex mutex;
  ConditionVariable changed;  // a file was released, a transfer thread ended
  // Every listed file that needs a download, in manifest order.
  std::vector<PendingFile> files;
  // The current round: its number, the files it hands out in order, the
  // next one to hand out, and its transfer threads still running.
  int round = 0;
  std::vector<PendingFile*> queue;
  std::size_t next = 0;
  int running = 0;

  bool Stopping() const;
};
// How a round ended, for the worker to show.
struct RoundEnd {
  bool complete = false;               // every file is placed
  std::optional<Outcome> failure;      // the first failure in manifest order
  bool stale = false;                  // some file is Stale
};

// Runs one round: up to `connections` transfer threads take the files not
// yet placed, in manifest order, until all are placed or the transfers are
// asked to stop (a pause, or a file's failure). Ends the worker when the
// program is ending.
RoundEnd RunRound(const std::shared_ptr<DownloadRun>& shared, int connections);

// Waits, at most kTransferStopGrace, until no file is held by a transfer
// that did not stop in time; false when one still is. Ends the worker when
// the program is ending.
bool WaitForHeldFiles(DownloadRun& run);

}  // namespace cv
