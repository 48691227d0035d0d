#include "workflow/check_scan.h"

#include <cstring>
#include <limits>
#include <optional>
#include <map>
#include <string>
#include <utility>

#include "transfer/file_transfer.h"
#include "workflow/size_queries.h"
#include "hash/md5.h"
#include "platform/fs.h"
#include "platform/stop_token.h"

namespace cv {

namespace {

// Creates the folders of a relative path under the download folder, outer
// first; a slash separates folders as a backslash does. False when one of
// them is a link (a junction, a symbolic link), below which nothing is made.
// `known` holds the folders this check has already seen or made, each with
// whether it is a link, so that each is asked once.
bool CreateEntryFolders(const std::wstring& dir, const std::wstring& rel, std::map<std::wstring, bool>& known) {
  const std::wstring local = EntryLocalPath(dir, rel);  // every separator a backslash
  for (std::size_t i = local.find(L'\\', dir.size()); i != std::wstring::npos; i = local.find(L'\\', i + 1)) {
    std::wstring folder = local.substr(0, i + 1);
    auto it = known.find(folder);
    if (it == known.end()) {
      const bool link = IsLink(folder);
      if (!link && !PathExists(folder)) MakeFolder(folder);
      it = known.emplace(std::move(folder), link).first;
    }
    if (it->second) return false;
  }
  return true;
}

// Whether one of the files the download keeps beside a listed file
// (partial file, sidecar, patch record) is a link.
bool LinkBeside(const FilesBeside& beside) {
  for (const std::wstring* path : {&beside.partial, &beside.sidecar, &beside.record}) {
    if (IsLink(*path)) return true;
  }
  return false;
}

// An entry reached through a link is someone else's file: never current,
// and the download tells it as a file in the way.
void ThroughLink(CheckedEntry& e) { e.digestDiffers = e.partialStale = e.needsDownload = true; }

// No disk holds a file, or a set of files, larger than this (1 PiB): a
// server that claims more is broken or lying.
constexpr std::uint64_t kLargestPlausibleSize = std::uint64_t{1} << 50;

// a + b, or the largest value when that does not fit.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The bytes that one entry, or all entries so far, add to the totals.
struct EntryTotals {
  std::uint64_t total = 0, present = 0, needed = 0;
  void Add(const EntryTotals& t) {
    total = SaturatingAdd(total, t.total);
    present = SaturatingAdd(present, t.present);
    needed = SaturatingAdd(needed, t.needed);
  }
};

// The read buffer of one check's digests: allocated once, used for every file.
struct HashBuffer {
  std::vector<unsigned char> bytes;
  HashBuffer() : bytes(kMd5ReadBufferSize) {}
};

// The digest text of a file as Md5File gives it: over the bytes that could
// be read; all zeros when the file cannot be opened.
void FileDigestText(const std::wstring& path, HashBuffer& buffer, char text[33]) {
  Md5Context ctx;
  unsigned char digest[16] = {};
  if (HashFile(path, ctx, buffer.bytes.data(), buffer.bytes.size()) != HashFileResult::CannotOpen) {
    Md5Final(ctx, digest);
  }
  DigestToHex(digest, text);
}

// What one check keeps while it goes through the files: the folder's
// digest record as it was, what this check verified, the hashing buffer and
// the folders it has seen.
struct LocalScan {
  DigestRecord known;
  DigestRecord verified;
  HashBuffer buffer;
  std::map<std::wstring, bool> folders;  // by path: whether it is a link
};

// What the disk says about one entry (everything but its size on the
// server). For a current file: its length on disk, which is its size on the
// server (the file has the listed digest), so that it needs no size query.
std::optional<std::uint64_t> EvaluateLocal(CheckedEntry& e, const std::wstring& dir, const std::wstring& rel,
                                           LocalScan& scan) {
  if (dir.empty()) {
    e.digestDiffers = e.partialStale = e.needsDownload = true;
    return std::nullopt;
  }
  if (!CreateEntryFolders(dir, rel, scan.folders) || IsLink(e.localPath)) {
    ThroughLink(e);
    return std::nullopt;
  }
  // The stamp is taken before the file is read: a change while it is read
  // shows as a changed stamp next time.
  const std::optional<FileStamp> stamp = StampOf(e.localPath);
  const bool exists = stamp || PathExists(e.localPath);
  if (exists) {
    std::optional<std::string> recorded;
    if (stamp) recorded = scan.known.Find(rel, *stamp);
    char text[33] = {};
    if (recorded) {
      std::memcpy(text, recorded->data(), 32);
    } else {
      FileDigestText(e.localPath, scan.buffer, text);
    }
    e.digestDiffers = CompareDigest(text, e.digest) != 0;
    if (stamp && !e.digestDiffers) scan.verified.Set(rel, *stamp, std::string(text, 32));
  }
  const bool current = exists && !e.digestDiffers;
  e.needsDownload = !current;
  // The files beside it matter only for a file to download (whether its
  // partial file may be resumed).
  if (current) return stamp ? std::optional<std::uint64_t>(stamp->size) : std::nullopt;
  const FilesBeside beside = FilesBesideOf(e.localPath);
  if (LinkBeside(beside)) {
    ThroughLink(e);
    return std::nullopt;
  }
  if (std::optional<std::string> side = ReadFileHead(beside.sidecar, 32)) {
    e.sidecarFound = true;
    char buf[32] = {};
    std::memcpy(buf, side->data(), side->size());
    e.partialStale = CompareDigest(buf, e.digest) != 0;
  }
  return std::nullopt;
}

// Completes the decision with the entry's size on the server (nothing: the
// manifest gives none and the query failed, and the entry counts with the
// size 0). `totalSoFar` is the
// sum of the sizes of the entries before it: a size that would take the
// sum beyond any disk (kLargestPlausibleSize) counts as a failed query, so
// that no such claim ever reaches the free-space test.
EntryTotals DecideEntry(CheckedEntry& e, std::optional<std::uint64_t> remoteSize, std::uint64_t totalSoFar) {
  if (remoteSize && (totalSoFar > kLargestPlausibleSize || *remoteSize > kLargestPlausibleSize - totalSoFar)) {
    remoteSize.reset();
  }
  const bool sized = remoteSize.has_value();
  e.size = sized ? *remoteSize : 0;
  e.sizeKnown = sized;

  EntryTotals t;
  t.total = e.size;
  if (!e.needsDownload) {
    t.present = e.size;
  } else if (!e.partialStale && !e.digestDiffers) {
    const std::uint64_t partial = FileLength(FilesBesideOf(e.localPath).partial).value_or(0);
    if (sized && partial > e.size) {
      // Longer than the file on the server: stale. The download deletes it
      // with its sidecar and fetches the whole file.
      e.partialStale = true;
      t.needed = e.size;
    } else if (partial <= e.size) {
      t.present = partial;
      t.needed = e.size - partial;
    }
  } else {
    t.needed = e.size;
  }
  e.presentCounted = t.present;
  return t;
}

}  // namespace

void ScanAndDecide(CheckResult& result, const std::vector<UpdateManifestReader::Entry>& lines, ISystemServices& sys,
                   const StopToken& stop, bool trustRecord) {
  const std::wstring& dir = result.folder;
  std::vector<std::wstring> urls;
  urls.reserve(lines.size());
  for (const UpdateManifestReader::Entry& line : lines) urls.push_back(EntryDownloadUrl(result.baseUrl, line.relWide));
  EntryTotals sum;
  LocalScan scan;
  if (!dir.empty() && trustRecord) scan.known = DigestRecord::Load(dir);
  SizeQueries sizes(urls, sys, stop);  // joined on return, or when the check ends early
  // First the disk, file by file; the sizes of the files to download that
  // the manifest does not give are asked meanwhile. Then each entry is
  // decided with its size, in order. A current file's size is its length on
  // disk (whatever the manifest says: the digest decides).
  std::vector<CheckedEntry>& entries = result.entries;
  entries.reserve(lines.size());
  std::vector<std::optional<std::uint64_t>> sizeOnDisk(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const UpdateManifestReader::Entry& line = lines[i];
    stop.Check();
    CheckedEntry e;
    e.relPath = line.relWide;
    e.url = std::move(urls[i]);
    e.localPath = EntryLocalPath(dir, line.relWide);
    std::memcpy(e.digest, line.digest, sizeof e.digest);
    sizeOnDisk[i] = EvaluateLocal(e, dir, line.relWide, scan);
    if (!sizeOnDisk[i] && !line.size) sizes.Ask(i);
    entries.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    stop.Check();
    CheckedEntry& e = entries[i];
    std::optional<std::uint64_t> size = sizeOnDisk[i];
    if (!size) size = lines[i].size ? lines[i].size : sizes.Get(i);
    sum.Add(DecideEntry(e, size, sum.total));
    result.anyToDownload = result.anyToDownload || e.needsDownload;
  }
  // What was verified now replaces the record (files no longer listed drop
  // out); a record not read is replaced whatever it holds.
  if (!dir.empty() && (!trustRecord || !(scan.verified == scan.known))) scan.verified.Save(dir);
  result.totalBytes = sum.total;
  result.presentBytes = sum.present;
  result.neededBytes = sum.needed;
  result.verified = std::move(scan.verified);
}

}  // namespace cv
