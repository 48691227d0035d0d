// One listed file's life on disk while the download takes it: the files
// kept beside it, clearing what stands in the way, the sidecar, the whole
// download or the patch update of its old copy, the verification against
// the listed digest and the rename to its final name.
//
// The download folder is someone else's until verified: a file of the
// transfer reached through a link is never written or deleted through, a
// file that cannot be deleted or renamed is reported with its path and
// why, and no byte takes the final name before it has the listed digest.
//
// A FileTransfer keeps its stage from one run to the next (a round of the
// download that ended with a pause, a failure or a new check), so that a
// later run goes on where the last one ended. It knows nothing of rounds,
// threads, retries, texts or the digest record: each run returns one
// FileResult and the caller decides what follows.
//
// Threads. One thread at a time runs a file's transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "download/http_downloader.h"
#include "download/retry.h"
#include "platform/fs.h"
#include "platform/thread_pool.h"
#include "transfer/file_observer.h"
#include "transfer/file_ops.h"
#include "transfer/hashing_sink.h"

namespace cv {

struct DeltaReport;

// The files the download keeps beside a listed file while it is not placed.
struct FilesBeside {
  std::wstring partial;  // the new file as it is filled, until verified
  std::wstring sidecar;  // the digest the partial file belongs to
  std::wstring record;   // a patch update's fetched ranges (patch/delta_update.h)
};
FilesBeside FilesBesideOf(const std::wstring& localPath);
// The address of a file's block map, beside the file's own on the server.
std::wstring BlockMapUrlOf(const std::wstring& url);

// Files of at least this size keep a sidecar while they are partial.
inline constexpr std::uint64_t kSidecarFrom = 1024 * 1024;

// One listed file as the check found it.
struct ListedFile {
  std::wstring url;        // its download address
  std::wstring localPath;  // where it is placed: below `folder`
  std::wstring folder;     // the download folder (ends in a backslash)
  std::string digest;      // the listed digest: 32 lowercase hexadecimal digits
  std::optional<std::uint64_t> size;  // its size on the server, when known
  bool otherCopy = false;     // something of another digest lies at localPath
  bool partialStale = false;  // the partial file and sidecar belong to another digest
  bool sidecarFound = false;  // a sidecar lay beside it
  bool mayPatch = false;      // may be updated from the copy at localPath through a block map
};

// What a patch update takes besides the transfer's own downloader.
struct PatchMeans {
  ThreadPool& threads;  // its search, hashing and fetching threads
  std::function<std::unique_ptr<IHttpTransport>()> moreConnections;  // its further connections
  int inFlight = 1;     // its ranges in flight at once
};

// What one run works with: the transfer thread's downloader and hashing
// sink, the file's observer and the file operations.
struct TransferMeans {
  HttpDownloader& downloader;
  HashingSink& sink;
  IFileObserver& observer;
  IFileOps& files;
  PatchMeans patch;
};

// How one run of a file's transfer ended.
struct FileResult {
  enum Kind {
    Placed,      // verified and under its final name: `digest`, `stamp`
    Stopped,     // asked to stop (the observer's IsCancelled or EndNow)
    Blocked,     // a file in the way that stays (held open, a folder, a link): `path`, `fault`
    FileFailed,  // the partial file or the sidecar cannot be written: `path`, `fault`
    Network,     // the network failed: `failure` says whether and when to try again
    // The bytes fetched whole failed the digest (no `failure`), or the
    // server's file is no longer of the listed size (`failure`: whether and
    // when to try again): the listing may have changed since the check.
    Stale,
    Unexpected,  // the downloader gave no result of the others
  } kind = Stopped;
  std::wstring path;
  FileFault fault = FileFault::None;  // Blocked: Other for a link
  std::optional<RequestFailure> failure;
  std::string digest;              // Placed: the verified digest (the listed one)
  std::optional<FileStamp> stamp;  // Placed the first time: the placed file's stamp, when it can be read
};

class FileTransfer {
 public:
  explicit FileTransfer(ListedFile file);

  // Takes the file as far as it goes: deletes what stands in the way,
  // writes the sidecar, fetches the partial file whole or updates the old
  // copy through the file's block map, verifies it and gives it its final
  // name. Returns at the first step that fails, or when asked to stop.
  // A file that fails its verification after continuing a partial file is
  // fetched whole once more within the run (the bytes kept may be of
  // another version); one fetched whole that fails it is Stale, and the
  // next run fetches it whole.
  FileResult Run(const TransferMeans& means);

  bool Placed() const { return m_stage == Stage::Placed; }

 private:
  enum class Stage {
    Clear,    // old copy and stale partial file to delete first
    Patch,    // write the sidecar, update the old copy through the block map, verify
    Fetch,    // write the sidecar, fetch, verify
    Corrupt,  // the partial file holds other bytes than the listed digest
    Place,    // verified: rename
    Placed,
  };
  // The steps of a run, one per stage: each sets the next stage, or ends
  // the run with its result.
  std::optional<FileResult> Clear(const TransferMeans& means);
  std::optional<FileResult> Patch(const TransferMeans& means);
  std::optional<FileResult> PatchEnded(const TransferMeans& means, const DeltaReport& d);
  std::optional<FileResult> Fetch(const TransferMeans& means);
  std::optional<FileResult> DropCorrupt(const TransferMeans& means);
  std::optional<FileResult> Place(const TransferMeans& means);
  // Writes the sidecar (the listed digest) beside the partial file.
  std::optional<FileResult> WriteSidecar();
  // Whether the run updates the old copy rather than fetch the file whole.
  bool TriesPatch() const;

  ListedFile m_file;
  FilesBeside m_beside;
  Stage m_stage = Stage::Clear;
  bool m_sidecarMayLie = false;    // a sidecar may lie beside it: one was found or written
  bool m_recordMayLie = false;     // a patch update's record may lie beside it
  bool m_keptBytesFailed = false;  // within a run: the bytes that failed the digest were partly kept from before
};

}  // namespace cv
