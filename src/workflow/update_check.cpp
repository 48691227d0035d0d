#include "workflow/update_check.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "workflow/check_manifests.h"
#include "workflow/check_scan.h"
#include "workflow/folder_choice.h"
#include "workflow/services.h"
#include "manifest/entry_names.h"
#include "platform/stop_token.h"

namespace cv {

std::wstring InstallerCommand(const std::wstring& downloadDir, const InstallerLine& line) {
  std::wstring command = L"\"" + downloadDir + line.program + L"\"";
  if (!line.arguments.empty()) command += L" " + line.arguments;
  return command;
}

namespace {

// How far the check may trust the folder's digest record: not where others
// could write until now, since they could have written the record too.
enum class FolderTrust { Record, NoRecord, Unusable };

// Protects the game's own folder before the check reads anything in it; the
// player's own folder is left as it is.
FolderTrust PrepareFolder(const Configuration& config, const std::wstring& dir, ISystemServices& sys) {
  if (dir.empty() || !IsGameFolder(dir, config.dirName, sys.DriveRoots())) return FolderTrust::Record;
  // A link in the game folder's place leads somewhere else: nothing is
  // written or deleted there.
  if (IsLink(dir)) return FolderTrust::Unusable;
  // A folder whose DACL cannot be set (a file system that keeps none) is
  // checked as it always was.
  return sys.ProtectGameFolder(dir) == FolderProtection::Replaced ? FolderTrust::NoRecord : FolderTrust::Record;
}

}  // namespace

CheckOutcome RunCheck(const Configuration& config, const std::wstring& dir, ISystemServices& sys,
                      const StopToken& stop) {
  const FolderTrust trust = PrepareFolder(config, dir, sys);
  if (trust == FolderTrust::Unusable) return CheckOutcome{nullptr, CheckEnd::FolderIsLink};
  std::variant<ManifestBytes, CheckEnd> fetched = FetchVerifiedManifests(sys, stop, config, dir);
  if (const CheckEnd* end = std::get_if<CheckEnd>(&fetched)) return CheckOutcome{nullptr, *end};
  const ManifestBytes& manifests = std::get<ManifestBytes>(fetched);

  // The service flag comes first: maintenance is the answer whatever
  // setup.txt holds.
  UpdateManifestReader reader;
  reader.OpenBytes(manifests.update);
  if (!reader.ReadServiceFlag()) return CheckOutcome{nullptr, CheckEnd::Maintenance};
  auto result = std::make_shared<CheckResult>();
  result->folder = dir;
  result->baseUrl = reader.ReadBaseUrl();
  // Only entries (manifest/entry_names.h): never a file without a usable
  // digest, one of the program's own or a second line of one file.
  const std::vector<UpdateManifestReader::Entry> lines = reader.ReadAllEntries();
  std::vector<std::wstring> listed;
  listed.reserve(lines.size());
  for (const UpdateManifestReader::Entry& line : lines) listed.push_back(line.relWide);

  // A publisher's manifest lists at least the installer: one that lists no
  // file, or not the installer, is a broken fetch (an error page, a cut-off
  // transfer), never an empty game. Checked before anything is downloaded.
  const std::optional<InstallerLine> installer = ResolveInstallerLine(SetupTextFromBytes(manifests.setup), listed);
  if (!installer) return CheckOutcome{nullptr, CheckEnd::NoInstaller};
  // The first line that lists it names the file and the digest it is
  // verified against as it starts (every entry has a usable one).
  const auto program = std::find_if(lines.begin(), lines.end(), [&](const UpdateManifestReader::Entry& line) {
    return SameRelativePath(line.relWide, installer->program);
  });
  if (program == lines.end()) return CheckOutcome{nullptr, CheckEnd::NoInstaller};
  result->installerCommand = InstallerCommand(dir, *installer);
  result->installerPath = EntryLocalPath(dir, program->relWide);
  result->installerRel = program->relWide;
  result->installerDigest.assign(program->digest, kDigestChars);

  ScanAndDecide(*result, lines, sys, stop, trust == FolderTrust::Record);
  stop.Check();

  // A free-space query that fails does not stop the download: a full disk
  // then shows as a failed write.
  if (result->anyToDownload && !dir.empty()) {
    const std::optional<std::uint64_t> free = sys.FreeBytes(dir);
    if (free && *free <= result->neededBytes) return CheckOutcome{std::move(result), CheckEnd::NotEnoughSpace};
  }
  return CheckOutcome{std::move(result), std::nullopt};
}

}  // namespace cv
