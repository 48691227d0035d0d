// What one update check found: a value made by the check's worker and then
// only read (by the finish step on the user-interface thread, and by the
// download worker, which is handed it whole and computes none of it again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "patch/delta_update.h"
#include "workflow/digest_record.h"

namespace cv {

// One file of the update manifest and the check's verdict on it.
struct CheckedEntry {
  std::wstring relPath;    // as the manifest names it, with backslashes
  std::wstring url;        // its download address
  std::wstring localPath;  // download folder + relative path
  char digest[33] = {};    // 32 hexadecimal digits from the manifest; [32] is NUL
  std::uint64_t size = 0;  // size on the server in bytes (a current file: its length on disk); 0 when unknown
  // Whether `size` is known (from the manifest, the disk or the server's
  // answer): a known size may be 0, an unknown one is counted as 0.
  bool sizeKnown = false;
  bool digestDiffers = false;  // the local file's digest is another one
  bool partialStale = false;   // the sidecar names another digest (or the partial file is too long)
  bool sidecarFound = false;  // a sidecar lay beside it (read only for a file to download)
  bool needsDownload = false;  // must be downloaded (else the local copy is current)
  std::uint64_t presentCounted = 0;  // bytes of it counted as present

  // The size the transfer may rely on; nothing when it must learn it itself.
  std::optional<std::uint64_t> KnownSize() const {
    return sizeKnown ? std::optional<std::uint64_t>(size) : std::nullopt;
  }
  // A present copy of another version, and a new file large enough to be
  // worth a block map's requests: the file may be updated from that copy.
  bool MayUpdateFromOldCopy() const { return digestDiffers && sizeKnown && size >= kMinDeltaFileSize; }
};

struct CheckResult {
  std::wstring folder;            // the download folder checked (ends in a backslash) or empty
  std::string baseUrl;            // line 2 of the update manifest, as written
  std::wstring installerCommand;  // the installer's command line (InstallerCommand)
  // The installer program as listed: its local path, its relative path (as
  // the digest record names it) and its digest (32 lowercase hexadecimal
  // digits), against which it is verified as it starts.
  std::wstring installerPath;
  std::wstring installerRel;
  std::string installerDigest;
  std::vector<CheckedEntry> entries;
  std::uint64_t totalBytes = 0;    // sum of the known sizes
  std::uint64_t presentBytes = 0;  // of those, already on disk
  std::uint64_t neededBytes = 0;   // of those, still to download
  bool anyToDownload = false;      // some listed file needs a download (not merely some bytes)
  DigestRecord verified;           // the folder's digest record as this check verified it
};

// Why a check ended without a result the player can go on with.
enum class CheckEnd {
  FolderGone,         // the chosen folder no longer exists
  FolderIsLink,       // the game's own folder is a link to somewhere else: not used
  ManifestFetch,      // a manifest could not be fetched
  SetupUnreadable,    // setup.txt was fetched but cannot be read
  Unsigned,           // a publisher's key is configured and the manifests fail the signature
  Maintenance,        // the update manifest says the server is in maintenance
  NoInstaller,        // the manifests name no listed installer with a digest (a broken fetch)
  NotEnoughSpace,     // the folder's drive has too little free space (the result says how much is needed)
};

// The outcome of one check: the result when it got that far, and the reason
// it ended when it did (NotEnoughSpace comes with the result).
struct CheckOutcome {
  std::shared_ptr<const CheckResult> result;
  std::optional<CheckEnd> end;
};

}  // namespace cv
