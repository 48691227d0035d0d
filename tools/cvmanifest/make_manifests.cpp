#include "tools/cvmanifest/make_manifests.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"
#include "tools/cvmanifest/block_maps.h"
#include "tools/cvmanifest/file_hasher.h"
#include "tools/cvmanifest/game_paths.h"
#include "manifest/entry_names.h"
#include "manifest/manifest.h"
#include "tools/cvmanifest/signing.h"
#include "tools/cvmanifest/tool_files.h"
#include "tools/cvmanifest/usage.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kUpdateName[] = L"update.txt";
constexpr wchar_t kSetupName[] = L"setup.txt";

// One file of the folder that is listed.
struct ListedFile {
  std::wstring rel;  // relative path, folders separated by backslashes
  std::string ansi;  // the same in the ANSI code page, as written to the manifest
  std::uint64_t size = 0;
};

struct WalkResult {
  std::vector<ListedFile> files;
  std::vector<std::wstring> maps;  // block maps found (relative paths): never listed
  std::vector<std::wstring> refusals;
  std::vector<std::wstring> notes;  // files left out, told when the set is made
};

bool SamePath(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(a, ec1);
  const fs::path cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// The tool's wide name of a map's suffix is the program's.
static_assert(std::wstring_view(kBlockMapSuffixW) == kBlockMapEnding);

// Whether a walked file is left out of the set: the manifests themselves, their
// signatures, the downloader's own files at the root (its digest record),
// and the downloader's partial files and digest sidecars. (Block maps are
// left out too, by the walk, which counts them; so are the other work files
// of listed files, once the walk knows them all.)
bool IsSkipped(const fs::path& full, const std::wstring& name, bool atRoot, const fs::path& outDir) {
  if (EndsWithNoCase(name, kPartialEnding) || EndsWithNoCase(name, kSidecarEnding)) return true;
  if (atRoot && NameRefusal(name) == SkippedLine::ProgramFile) return true;
  const wchar_t* const own[] = {kUpdateName, kSetupName, kUpdateSignatureName, kSetupSignatureName};
  for (const wchar_t* o : own) {
    if (!EqualsNoCase(name, o)) continue;
    if (atRoot) return true;
    // Manifests written into a folder inside the root from an earlier run.
    return SamePath(full, outDir / fs::path(o));
  }
  return false;
}

// Leaves out the walked files that are the downloader's work files of other
// walked files (a block update's record "<file>.dlt" left in a downloaded
// folder): the downloader would pass over their lines. Each is named in a note.
void DropWorkFiles(WalkResult& r) {
  std::vector<std::wstring> rels;
  rels.reserve(r.files.size());
  for (const ListedFile& f : r.files) rels.push_back(f.rel);
  const std::vector<bool> work = WorkFilesOfOthers(rels);
  std::vector<ListedFile> kept;
  kept.reserve(r.files.size());
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    if (work[i]) {
      r.notes.push_back(L"note: left out " + Quoted(r.files[i].rel) + L": the downloader's work file of another file");
    } else {
      kept.push_back(std::move(r.files[i]));
    }
  }
  r.files = std::move(kept);
}

WalkResult Walk(const fs::path& root, const fs::path& outDir) {
  WalkResult r;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) {
    r.refusals.push_back(L"cannot read the folder " + Quoted(DisplayName(root)));
    return r;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path full = it->path();
    const fs::path relFs = full.lexically_relative(root);
    std::wstring rel;
    std::wstring bad;
    for (const fs::path& part : relFs) {
      std::wstring w;
      if (!ComponentToWide(part, w)) {
        bad = L"the name is not valid UTF-8";
        break;
      }
      // A Linux name may hold a backslash, which the manifest would read as a folder.
      if (w.find(L'\\') != std::wstring::npos || w.find(L'/') != std::wstring::npos) {
        bad = L"a name holds a backslash";
        break;
      }
      if (!rel.empty()) rel.push_back(L'\\');
      rel += w;
    }
    if (!bad.empty()) {
      // Refused once; nothing inside such a folder is looked at.
      r.refusals.push_back(bad + L": " + Quoted(DisplayName(relFs)));
      it.disable_recursion_pending();
      continue;
    }

    std::error_code sec;
    const fs::file_status own = it->symlink_status(sec);
    if (fs::is_directory(own)) continue;
    const fs::file_status target = it->status(sec);
    if (fs::is_directory(target)) {
      r.refusals.push_back(L"a link to a folder is not followed: " + Quoted(rel));
      continue;
    }
    const std::wstring name = rel.substr(rel.rfind(L'\\') == std::wstring::npos ? 0 : rel.rfind(L'\\') + 1);
    if (IsSkipped(full, name, it.depth() == 0, outDir)) continue;
    if (EndsWithNoCase(name, kBlockMapSuffixW)) {
      if (fs::is_regular_file(own)) r.maps.push_back(rel);
      continue;
    }
    if (!fs::is_regular_file(target)) {
      r.refusals.push_back(L"not a regular file: " + Quoted(rel));
      continue;
    }
    const std::wstring why = RefusalReason(rel);
    if (!why.empty()) {
      r.refusals.push_back(why + L": " + Quoted(rel));
      continue;
    }
    ListedFile f;
    f.rel = rel;
    f.ansi = *WideToAnsi(rel);
    const auto size = fs::file_size(full, sec);
    if (sec) {
      r.refusals.push_back(L"cannot read the size of " + Quoted(rel));
      continue;
    }
    f.size = static_cast<std::uint64_t>(size);
    r.files.push_back(std::move(f));
  }
  if (ec) r.refusals.push_back(L"cannot read the folder " + Quoted(DisplayName(root)) + L" to the end");

  std::sort(r.files.begin(), r.files.end(),
            [](const ListedFile& a, const ListedFile& b) { return RelativePathLess(a.rel, b.rel); });
  DropWorkFiles(r);

  // Names that are one on Windows: "A.txt" and "a.txt", "x" and "x.", a file
  // and a folder. The downloader would write one over the other.
  std::map<std::wstring, std::wstring> fileKeys;
  std::set<std::wstring> folderKeys;
  for (const ListedFile& f : r.files) {
    const std::wstring key = FoldedName(f.rel);
    auto [at, fresh] = fileKeys.emplace(key, f.rel);
    if (!fresh) {
      r.refusals.push_back(L"the same file on Windows as " + Quoted(at->second) + L": " + Quoted(f.rel));
    }
    for (std::size_t i = key.find(L'\\'); i != std::wstring::npos; i = key.find(L'\\', i + 1)) {
      folderKeys.insert(key.substr(0, i));
    }
  }
  for (const auto& [key, rel] : fileKeys) {
    if (folderKeys.count(key) != 0) {
      r.refusals.push_back(L"a folder of the same name on Windows exists beside the file " + Quoted(rel));
    }
  }
  return r;
}

std::wstring NormalizeSetup(std::wstring setup) {
  std::replace(setup.begin(), setup.end(), L'/', L'\\');
  return setup;
}

// The maps written under their temporary names so far; whatever has not been
// put in place when this ends is removed.
class PendingMaps {
 public:
  PendingMaps() = default;
  PendingMaps(const PendingMaps&) = delete;
  PendingMaps& operator=(const PendingMaps&) = delete;
  ~PendingMaps() {
    for (const fs::path& t : m_targets) RemoveTemporary(t);
  }
  void Add(fs::path target) { m_targets.push_back(std::move(target)); }
  const std::vector<fs::path>& targets() const { return m_targets; }

 private:
  std::vector<fs::path> m_targets;
};

// The walked maps that describe no file of the set as it is written now:
// each one beside a listed file that gets no map, or that gets one under
// another spelling of the name. A map beside no listed file is not the
// tool's to remove: it is named in `unknown`.
std::vector<std::wstring> StaleMaps(const WalkResult& walk, const std::set<std::wstring>& mapped,
                                    std::vector<std::wstring>& unknown) {
  std::set<std::wstring> listedKeys;
  for (const ListedFile& f : walk.files) listedKeys.insert(FoldedName(f.rel));
  const std::size_t suffix = std::wstring_view(kBlockMapSuffixW).size();
  std::vector<std::wstring> stale;
  for (const std::wstring& map : walk.maps) {
    const std::wstring file = map.substr(0, map.size() - suffix);
    if (listedKeys.count(FoldedName(file)) == 0) {
      unknown.push_back(map);
    } else if (mapped.count(map) == 0) {
      stale.push_back(map);
    }
  }
  return stale;
}

}  // namespace

int MakeManifests(const MakeOptions& options, IToolOutput& out) {
  if (options.root.empty()) return UsageError(out, L"--root is missing");
  if (options.baseUrl.empty()) return UsageError(out, L"--base-url is missing");
  if (options.setup.empty()) return UsageError(out, L"--setup is missing");
  std::wstring settingsError;
  const std::optional<BlockMapSettings> maps = ReadBlockMapSettings(
      options.blockMapMin, options.blockSize, options.subBlockSize, options.noBlockMaps, settingsError);
  if (!maps) return UsageError(out, settingsError);

  // A key that cannot be used is found before any file is read.
  std::unique_ptr<SigningKey> key;
  if (!options.signKey.empty()) {
    std::wstring error;
    key = LoadSigningKey(options.signKey, error);
    if (!key) {
      out.Error(L"cvmanifest: " + error + L"; nothing written");
      return kToolRefused;
    }
  }

  const fs::path root = ToFsPath(options.root);
  const fs::path outDir = options.outDir.empty() ? root : ToFsPath(options.outDir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out.Error(L"cvmanifest: " + Quoted(options.root) + L" is not a folder; nothing written");
    return kToolRefused;
  }

  std::vector<std::wstring> refusals;
  if (options.baseUrl.find_first_of(L"\r\n") != std::wstring::npos) {
    refusals.push_back(L"the base URL holds a line end");
  }
  const std::optional<std::string> baseAnsi = WideToAnsi(options.baseUrl);
  if (!baseAnsi) refusals.push_back(L"the ANSI code page (GBK) cannot express the base URL");

  const std::wstring setup = NormalizeSetup(options.setup);
  WalkResult walk = Walk(root, outDir);
  refusals.insert(refusals.end(), walk.refusals.begin(), walk.refusals.end());

  const bool setupListed = std::any_of(walk.files.begin(), walk.files.end(),
                                       [&](const ListedFile& f) { return f.rel == setup; });
  if (!setupListed) refusals.push_back(L"the installer " + Quoted(setup) + L" is not a file of the set");

  if (!refusals.empty()) {
    for (const std::wstring& r : refusals) out.Error(L"refused: " + r);
    out.Error(L"cvmanifest: nothing written");
    return kToolRefused;
  }
  for (const std::wstring& note : walk.notes) out.Error(note);
  if (options.baseUrl.back() != L'/') {
    out.Error(L"warning: the base URL does not end in \"/\"; each address is the base URL followed directly by the path");
  }

  std::uint64_t totalBytes = 0;
  for (const ListedFile& f : walk.files) totalBytes += f.size;
  FileHasher hasher(out, walk.files.size(), totalBytes);
  if (!hasher.Ready()) {
    out.Error(L"cvmanifest: out of memory; nothing written");
    return kToolRefused;
  }

  std::string update = "1\r\n" + *baseAnsi + "\r\n";
  PendingMaps pending;
  std::set<std::wstring> mapped;  // relative paths of the maps written
  for (const ListedFile& f : walk.files) {
    const std::wstring local = LocalFile(options.root, f.rel);
    std::optional<BlockMapBuilder> builder;
    if (maps->enabled && f.size >= maps->minSize) builder.emplace(maps->blockSize, maps->subBlockSize);
    const std::optional<std::string> digest = hasher.Hash(local, f.size, builder ? &*builder : nullptr);
    if (!digest) {
      out.Error(L"refused: cannot read " + Quoted(f.rel) + L" whole (or it changed while it was read)");
      out.Error(L"cvmanifest: nothing written");
      return kToolRefused;
    }
    // The size after the digest: the check takes it instead of asking the
    // server, and readers that know no size stop reading at the digest.
    update += f.ansi + "," + *digest + "," + std::to_string(f.size) + "\r\n";
    if (builder) {
      const fs::path target = ToFsPath(local + kBlockMapSuffixW);
      std::wstring error;
      pending.Add(target);
      if (!WriteTemporary(target, builder->Finish(*digest), error)) {
        out.Error(L"cvmanifest: " + error + L"; nothing written");
        return kToolRefused;
      }
      mapped.insert(f.rel + kBlockMapSuffixW);
    }
  }

  // The maps in place before the manifests that they go with: a player who
  // reads the earlier manifest meanwhile finds maps of other bytes (their
  // MD5 tells), never a manifest whose maps are missing.
  std::vector<std::wstring> unknown;
  std::set<std::wstring> mappedKeys;
  for (const std::wstring& rel : mapped) mappedKeys.insert(FoldedName(rel));
  for (const std::wstring& rel : StaleMaps(walk, mapped, unknown)) {
    const std::wstring why = !maps->enabled                      ? L"--no-block-maps"
                             : mappedKeys.count(FoldedName(rel)) ? L"the map is written under the listed name"
                                                                 : L"its file is below " + ByteCountText(maps->minSize);
    std::error_code rec;
    if (fs::remove(ToFsPath(LocalFile(options.root, rel)), rec)) {
      out.Error(L"note: removed the block map " + Quoted(rel) + L" of an earlier run (" + why + L")");
    } else {
      out.Error(L"warning: cannot remove the block map " + Quoted(rel) + L" of an earlier run (" + why + L")");
    }
  }
  for (const std::wstring& rel : unknown) {
    out.Error(L"warning: left " + Quoted(rel) + L" as it is: a block map's name beside no listed file");
  }
  for (const fs::path& target : pending.targets()) {
    std::wstring error;
    if (!CommitTemporary(target, error)) {
      out.Error(L"cvmanifest: " + error + L"; the manifests are not written");
      return kToolRefused;
    }
  }

  fs::create_directories(outDir, ec);
  std::wstring error;
  // A name with a blank is written in quotes: unquoted, the downloader (like
  // Windows) would first try the name up to the blank. So is any name that
  // the downloader's reading of an unquoted line would not give back (one
  // without extension, which would get ".exe").
  std::vector<std::wstring> listed;
  listed.reserve(walk.files.size());
  for (const ListedFile& f : walk.files) listed.push_back(f.rel);
  const std::optional<InstallerLine> unquoted = ResolveInstallerLine(setup, listed);
  const bool quote = setup.find_first_of(L" \t") != std::wstring::npos || !unquoted ||
                     unquoted->program != setup || !unquoted->arguments.empty();
  // Put together by appending: GCC 12 at -O3 takes the quotes' insertion
  // into the name for an overlapping copy (a false -Wrestrict).
  const std::string setupName = *WideToAnsi(setup);
  std::string setupBytes;
  setupBytes.reserve(setupName.size() + 2);
  if (quote) setupBytes += '"';
  setupBytes += setupName;
  if (quote) setupBytes += '"';
  if (!WriteFileAtomically(outDir / fs::path(kUpdateName), update, error) ||
      !WriteFileAtomically(outDir / fs::path(kSetupName), setupBytes, error)) {
    out.Error(L"cvmanifest: " + error);
    return kToolRefused;
  }
  if (key) {
    const std::uint64_t now = ClockSeconds();
    const std::optional<std::uint64_t> signedAt = WriteManifestSignature(*key, outDir, update, setupBytes, now, error);
    if (!signedAt) {
      out.Error(L"cvmanifest: " + error + L"; the manifests are written, their signature is not");
      return kToolRefused;
    }
    if (*signedAt > now) {
      out.Error(L"note: the clock says " + SigningTimeText(now) + L", earlier than the signature already in " +
                DisplayName(outDir) + L"; signed one second after that one");
    }
    out.Error(L"signed " + SigningTimeText(*signedAt) + L" (" + Decimal(*signedAt) + L")");
  } else {
    // A signature of earlier manifests signs other bytes now.
    bool removed = false;
    for (const wchar_t* name : {kUpdateSignatureName, kSetupSignatureName}) {
      std::error_code rec;
      removed = fs::remove(outDir / fs::path(name), rec) || removed;
    }
    if (removed) {
      out.Error(L"warning: removed the signature of the earlier manifests; sign the new ones with "
                L"--sign-key or cvmanifest sign");
    }
  }
  const double seconds = hasher.seconds();
  out.Line(std::wstring(key ? L"wrote and signed" : L"wrote") + L" update.txt and setup.txt to " +
           DisplayName(outDir) + L": " + Decimal(walk.files.size()) + L" files, " + Decimal(hasher.bytes()) +
           L" bytes hashed in " + Fixed1(seconds) + L" s, " + Rate(hasher.bytes(), seconds) + L"; " +
           (maps->enabled ? L"block maps of " + Decimal(mapped.size()) + L" files of at least " +
                                ByteCountText(maps->minSize) + L" (blocks of " + ByteCountText(maps->blockSize) +
                                L", sub-blocks of " + ByteCountText(maps->subBlockSize) + L")"
                          : std::wstring(L"no block maps")));
  return kToolOk;
}

}  // namespace cv
