// The update of an old local copy of a file to its new version through the
// new file's block map (block_map.h): the blocks the old copy holds are
// copied, only the rest comes over the network.
//
// The map's header, block table and MD5 checkpoints come first (one range
// request, two for a large table). Then three things go on at once:
//  - the search rolls over the old copy (block_match.h) on a thread of its
//    own and publishes each block it finds;
//  - a run of blocks the search has passed without finding them (a gap) is
//    planned with the sub-block hashes at its edges (one range request of
//    the map) and its missing ranges are fetched, one range per request,
//    each piece checked against its hash as it arrives and written at its
//    place in the partial file; up to `inFlight` gaps at once, each on a
//    connection of its own, well ahead of the pass;
//  - the pass copies the old copy's blocks into the partial file and feeds
//    every byte of the new file to the MD5. When the map has checkpoints it
//    goes through the file's intervals in any order, each in file order,
//    taking whatever is found or fetched (an interval that waits for a gap
//    waits alone), and hashing threads of the update's own take the
//    intervals side by side and check the whole file's MD5 themselves
//    (chained_md5.h). Otherwise it goes through the whole file in order and
//    feeds the caller's sink, which the caller verifies as it verifies any
//    download.
// The pass starts with the first block found rather than after the search,
// and waits only for blocks not found or fetched yet. A block the search
// has not found well past where it would be is taken as changed and
// fetched, though the search may find it later (moved far): a few bytes
// more, never a wrong byte. The old copy is only read.
//
// The record beside the partial file says which fetched ranges it holds,
// so that an update stopped anywhere (a pause, a failure, a kill) fetches
// none of them again:
//
//   cvdelta 1 <the new file's MD5> <its size>\n
//   <first byte> <length>\n          one line per range, appended once its bytes are written
//
// written anew (its ranges merged) when an update starts.
// A record of another file version, or a damaged one, counts for nothing
// (the partial file is emptied); a last line without its newline is
// ignored. Copied blocks are not recorded: copying them again costs no
// network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "download/http_downloader.h"
#include "download/transfer_observer.h"
#include "download/transfer_result.h"
#include "platform/fs.h"
#include "platform/thread_pool.h"

namespace cv {

// Files smaller than this are fetched whole: the map's requests would cost
// more than the bytes they save. The publisher's tool makes no map for them.
inline constexpr std::uint64_t kMinDeltaFileSize = 1024 * 1024;

struct DeltaTarget {
  std::wstring url;          // the new file
  std::wstring mapUrl;       // its block map
  std::wstring oldPath;      // the old copy: only read
  std::wstring partialPath;  // where the new file is put together
  std::wstring recordPath;   // the record of the fetched ranges (see above)
  std::string md5;           // the new file's digest text, 32 lowercase hex digits
  std::uint64_t size = 0;    // the new file's size
};

enum class DeltaEnd {
  Assembled,   // the partial file holds the new file: with `verified` its MD5 is the target's, otherwise
               // the sink was fed its bytes in order: verify them
  NoMap,       // the server has no map for the file (or refuses it): fetch the file whole
  FetchWhole,  // a doubt: a map that is malformed or names another file, a piece whose hash fails, a
               // range answered whole or wrongly, an old copy that holds nothing of the new file
  Failed,      // `transfer` says why
};

struct DeltaReport {
  DeltaEnd end = DeltaEnd::Failed;
  // Failed: why, as one transfer's result: DownloadNetworkError (its failure
  // says whether and when to try again, retry.h), DownloadFileError (its
  // fileFault), DownloadCancelled.
  TransferResult transfer;
  std::uint64_t copied = 0;   // bytes taken from the old copy
  std::uint64_t fetched = 0;  // bytes of the file fetched by this call
  std::uint64_t mapBytes = 0; // bytes of the map fetched by this call
  bool verified = false;      // Assembled: the update checked the MD5 itself; the sink was not fed
};

// Ranges of one file in flight at once at most: each on a connection of its own.
inline constexpr int kMaxRangesInFlight = 4;

// What one update with `inFlight` ranges in flight takes at most: threads
// from its pool (its search, hashing and fetching threads), and transports
// from its `moreConnections`. A caller that has them made ahead spares the
// update their making.
int DeltaUpdateThreads(int inFlight);
int DeltaUpdateConnections(int inFlight);

// Runs the update as far as it goes. `observer`: OnStart(size, bytes the
// record vouches for) before the search, OnProgress for fetched bytes,
// OnCopied for copied ones, IsCancelled between requests and pieces; its
// calls never overlap, though they may come from other threads.
// The map's requests go through `downloader`. Without `moreConnections`
// (or with `inFlight` 1) the pass fetches every gap through it too.
// Otherwise up to `inFlight` (at most kMaxRangesInFlight) gaps are fetched
// at once on threads of this call's own, ended before it returns: the first
// one takes `downloader` over as soon as the map is read (its connection is
// warm), each further one a transport `moreConnections` makes, and so does
// the pass when it fetches a gap no thread has taken. The threads of the
// call (the search, the MD5's and the fetching ones) are taken from
// `threads`, and their jobs have ended when it returns.
DeltaReport UpdateFromBlocks(HttpDownloader& downloader, TransferObserver& observer, const DeltaTarget& target,
                             IChunkSink& sink, ThreadPool& threads,
                             const std::function<std::unique_ptr<IHttpTransport>()>& moreConnections = {},
                             int inFlight = 1);

}  // namespace cv
