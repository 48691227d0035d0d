#include "transfer/file_transfer.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "patch/delta_update.h"
#include "manifest/entry_names.h"
#include "platform/debug_log.h"
#include "platform/scope_guard.h"

namespace cv {

namespace {

std::wstring WithEnding(const std::wstring& base, std::wstring_view ending) {
  std::wstring name;
  name.reserve(base.size() + ending.size());
  return name.append(base).append(ending);
}

FileResult Ended(FileResult::Kind kind) {
  FileResult r;
  r.kind = kind;
  return r;
}

// A result about one file: why it stays, or cannot be written.
FileResult FaultAt(FileResult::Kind kind, FileFault fault, const std::wstring& path) {
  FileResult r = Ended(kind);
  r.fault = fault;
  r.path = path;
  return r;
}

FileResult FailedRequest(FileResult::Kind kind, const RequestFailure& failure) {
  FileResult r = Ended(kind);
  r.failure = failure;
  return r;
}

// Deletes a file that stands in the way; one that stays (held open, a
// folder of that name) blocks the file until a later run. A folder is
// never deleted.
std::optional<FileResult> Delete(const TransferMeans& means, const std::wstring& path) {
  if (means.observer.EndNow()) return Ended(FileResult::Stopped);
  const FileFault fault = means.files.RemoveFile(path);
  if (fault == FileFault::None) return std::nullopt;
  return FaultAt(FileResult::Blocked, fault, path);
}

// Deletes each in turn, up to the first that stays.
std::optional<FileResult> DeleteAll(const TransferMeans& means, std::initializer_list<const std::wstring*> paths) {
  for (const std::wstring* path : paths) {
    if (std::optional<FileResult> blocked = Delete(means, *path)) return blocked;
  }
  return std::nullopt;
}

// A file of the transfer (the listed file, its partial file, sidecar or
// patch record) reached through a link below the download folder (a
// junction or symbolic link, the file itself or a folder on the way) is a
// file in the way: nothing is written or deleted through it. The folders
// on the way are asked once, with the listed file.
std::optional<FileResult> LinkInTheWay(const ListedFile& file, const FilesBeside& beside) {
  if (ReachedThroughLink(file.folder, file.localPath)) {
    return FaultAt(FileResult::Blocked, FileFault::Other, file.localPath);
  }
  for (const std::wstring* path : {&beside.partial, &beside.sidecar, &beside.record}) {
    if (IsLink(*path)) return FaultAt(FileResult::Blocked, FileFault::Other, *path);
  }
  return std::nullopt;
}

// How a whole download that did not end with the file complete ends the run.
FileResult FetchFailure(const TransferResult& r, const std::wstring& partial) {
  switch (r.kind) {
    case DownloadSizeError:
      return FailedRequest(FileResult::Stale, r.failure);
    case DownloadNetworkError:
      return FailedRequest(FileResult::Network, r.failure);
    case DownloadFileError:
      return FaultAt(FileResult::FileFailed, r.fileFault, partial);
    case DownloadCancelled:
      return Ended(FileResult::Stopped);
    case DownloadOk:
      break;
  }
  return Ended(FileResult::Unexpected);
}

}  // namespace

FilesBeside FilesBesideOf(const std::wstring& localPath) {
  return FilesBeside{WithEnding(localPath, kPartialEnding), WithEnding(localPath, kSidecarEnding),
                     WithEnding(localPath, kRecordEnding)};
}

std::wstring BlockMapUrlOf(const std::wstring& url) { return WithEnding(url, kBlockMapEnding); }

FileTransfer::FileTransfer(ListedFile file)
    : m_file(std::move(file)), m_beside(FilesBesideOf(m_file.localPath)), m_sidecarMayLie(m_file.sidecarFound) {}

FileResult FileTransfer::Run(const TransferMeans& means) {
  if (std::optional<FileResult> blocked = LinkInTheWay(m_file, m_beside)) return std::move(*blocked);
  m_keptBytesFailed = false;
  for (;;) {
    if (means.observer.EndNow()) return Ended(FileResult::Stopped);
    std::optional<FileResult> end;
    switch (m_stage) {
      case Stage::Clear:
        end = Clear(means);
        break;
      case Stage::Patch:
        end = Patch(means);
        break;
      case Stage::Fetch:
        end = Fetch(means);
        break;
      case Stage::Corrupt:
        end = DropCorrupt(means);
        break;
      case Stage::Place:
        end = Place(means);
        break;
      case Stage::Placed: {
        FileResult placed = Ended(FileResult::Placed);
        placed.digest = m_file.digest;
        return placed;
      }
    }
    if (end) return std::move(*end);
  }
}

bool FileTransfer::TriesPatch() const {
  // One that may be updated so, and no partial file of a whole download to continue.
  if (!m_file.mayPatch) return false;
  if (FileLength(m_file.localPath).value_or(0) == 0) return false;
  return FileLength(m_beside.partial).value_or(0) == 0 || PathExists(m_beside.record);
}

std::optional<FileResult> FileTransfer::Clear(const TransferMeans& means) {
  if (means.observer.IsCancelled()) return Ended(FileResult::Stopped);
  if (m_file.partialStale) {
    if (auto blocked = DeleteAll(means, {&m_beside.partial, &m_beside.sidecar, &m_beside.record})) return blocked;
  }
  if (TriesPatch()) {
    // The old copy stays until the new file takes its name.
    m_recordMayLie = true;
    m_stage = Stage::Patch;
    return std::nullopt;
  }
  if (m_file.otherCopy) {
    if (auto blocked = Delete(means, m_file.localPath)) return blocked;
  }
  if (PathExists(m_beside.record)) {
    // A partial file put together from an old copy is no prefix to continue.
    means.observer.FileEmptied();
    if (auto blocked = DeleteAll(means, {&m_beside.partial, &m_beside.record})) return blocked;
  }
  m_stage = Stage::Fetch;
  return std::nullopt;
}

std::optional<FileResult> FileTransfer::WriteSidecar() {
  m_sidecarMayLie = true;
  const FileFault fault = WriteWholeFile(m_beside.sidecar, m_file.digest);
  if (fault == FileFault::None) return std::nullopt;
  return FaultAt(FileResult::FileFailed, fault, m_beside.sidecar);
}

std::optional<FileResult> FileTransfer::Patch(const TransferMeans& means) {
  if (means.observer.IsCancelled()) return Ended(FileResult::Stopped);
  if (auto failed = WriteSidecar()) return failed;
  const DeltaTarget target{m_file.url,       BlockMapUrlOf(m_file.url), m_file.localPath,     m_beside.partial,
                           m_beside.record, m_file.digest,             m_file.size.value_or(0)};
  DeltaReport d;
  {
    // The observer can show a stall only while a transfer runs.
    means.observer.TransferBegins();
    const ScopeGuard running([&means] { means.observer.TransferEnded(); });
    d = UpdateFromBlocks(means.downloader, means.observer, target, means.sink, means.patch.threads,
                         means.patch.moreConnections, means.patch.inFlight);
  }
  if (means.observer.EndNow()) return Ended(FileResult::Stopped);
  return PatchEnded(means, d);
}

std::optional<FileResult> FileTransfer::PatchEnded(const TransferMeans& means, const DeltaReport& d) {
  if (d.end == DeltaEnd::Assembled && (d.verified || means.sink.Hex() == m_file.digest)) {
    m_stage = Stage::Place;
    return std::nullopt;
  }
  if (d.end == DeltaEnd::Failed) {
    if (d.transfer.kind == DownloadCancelled) return Ended(FileResult::Stopped);
    if (d.transfer.kind == DownloadFileError) {
      return FaultAt(FileResult::FileFailed, d.transfer.fileFault, m_beside.partial);
    }
    return FailedRequest(FileResult::Network, d.transfer.failure);
  }
  // No map, a doubt on the way, or bytes that are not the file's: the file
  // comes whole, as it would without a map.
  if (d.end != DeltaEnd::NoMap) DebugLog("a block update fell back to fetching the whole file");
  means.observer.FileEmptied();
  if (auto blocked = DeleteAll(means, {&m_beside.partial, &m_beside.record, &m_file.localPath})) return blocked;
  m_stage = Stage::Fetch;
  return std::nullopt;
}

std::optional<FileResult> FileTransfer::Fetch(const TransferMeans& means) {
  if (means.observer.IsCancelled()) return Ended(FileResult::Stopped);
  // The sidecar tells a later check which digest the partial file belongs
  // to. A small file goes without one (writing and deleting it cost as
  // much as the file's transfer): a partial file of it left by an earlier
  // version is continued, fails the digest and is fetched again whole,
  // which costs less than the sidecars of every small file.
  if (!m_file.size || *m_file.size >= kSidecarFrom) {
    if (auto failed = WriteSidecar()) return failed;
  }
  // Hashes what the partial file holds while the transfer fills it.
  means.sink.Reset();
  const bool continuing = FileLength(m_beside.partial).value_or(0) > 0;
  TransferResult fetched;
  {
    // The observer can show a stall only while a transfer runs.
    means.observer.TransferBegins();
    const ScopeGuard running([&means] { means.observer.TransferEnded(); });
    fetched = means.downloader.Download(&means.observer, m_file.url, m_beside.partial, &means.sink, m_file.size);
  }
  if (!fetched.Ok()) return FetchFailure(fetched, m_beside.partial);
  if (means.sink.Hex() == m_file.digest) {
    m_stage = Stage::Place;
  } else {
    m_stage = Stage::Corrupt;  // corrupted on the way, or changed on the server
    m_keptBytesFailed = continuing;
  }
  return std::nullopt;
}

std::optional<FileResult> FileTransfer::DropCorrupt(const TransferMeans& means) {
  // Never given the final name: deleted, and fetched from the start, at
  // once when bytes kept from before took part, else in a later run.
  means.observer.FileEmptied();
  if (auto blocked = DeleteAll(means, {&m_beside.partial, &m_beside.sidecar})) return blocked;
  m_stage = Stage::Fetch;
  if (m_keptBytesFailed) {
    m_keptBytesFailed = false;
    return std::nullopt;
  }
  return Ended(FileResult::Stale);
}

std::optional<FileResult> FileTransfer::Place(const TransferMeans& means) {
  // A rename that fails keeps the complete, verified partial file.
  const FileFault fault = means.files.RenameFile(m_beside.partial, m_file.localPath);
  if (fault != FileFault::None) {
    if (!PathExists(m_file.localPath)) {
      // The partial file itself cannot be renamed (held by another program).
      return FaultAt(FileResult::Blocked, fault, m_beside.partial);
    }
    // A file (or a folder) of the final name has appeared since.
    return Delete(means, m_file.localPath);
  }
  if (m_sidecarMayLie) means.files.RemoveFile(m_beside.sidecar);
  if (m_recordMayLie) means.files.RemoveFile(m_beside.record);
  m_stage = Stage::Placed;
  FileResult placed = Ended(FileResult::Placed);
  placed.digest = m_file.digest;
  // The next check takes this digest while the file stays as it is.
  placed.stamp = StampOf(m_file.localPath);
  return placed;
}

}  // namespace cv
