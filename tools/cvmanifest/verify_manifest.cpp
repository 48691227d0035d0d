/*
 * Checks a manifest, a local folder and optionally a signature and a server against what the
 * downloader would do. VerifyManifest reads the manifest with the downloader's own reader, checks
 * the signature when a key is given, and collects the lines the reader passes over and the entries
 * it takes. It then hashes each listed file once, rebuilding a block map in the same read when one
 * lies beside the file. When a base URL applies, it also asks the server for each file's size and
 * a one-byte range. Each problem is printed as it is found and counted for the exit code.
 */
#include "tools/cvmanifest/verify_manifest.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "manifest/entry_names.h"
#include "manifest/manifest.h"
#include "manifest/manifest_signature.h"
#include "hash/md5.h"
#include "download/http_downloader.h"
#include "download/http_transport.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"
#include "tools/cvmanifest/block_maps.h"
#include "tools/cvmanifest/file_hasher.h"
#include "tools/cvmanifest/game_paths.h"
#include "tools/cvmanifest/signing.h"
#include "tools/cvmanifest/tool_files.h"
#include "tools/cvmanifest/usage.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// An entry the reader took, kept only after its path passes the ANSI round trip and RefusalReason.
struct ManifestLine {
  std::string relAnsi;
  std::wstring rel;
  std::string digest;  // the 32 lowercase hexadecimal digits after the comma
  std::optional<std::uint64_t> size;  // the size the line gives
};

// The manifest's bytes; nothing when it is no file or cannot be read whole.
std::optional<std::string> ReadManifestBytes(const fs::path& path) {
  // Only a folder is refused up front, so unlike ReadWholeFile, any other path the stream can open
  // is read.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// transport refers to the transport that VerifyManifest owns, which lives for the whole run.
struct OnlineCheck {
  IHttpTransport& transport;
  std::string baseUrl;
};

void CheckServed(OnlineCheck& online, const std::wstring& rel, std::uint64_t localSize,
                 std::vector<std::wstring>& problems) {
  const std::wstring url = EntryDownloadUrl(online.baseUrl, rel);
  constexpr std::uint64_t kNoLength = ~std::uint64_t{0};
  // served starts at all ones, and still holding that value after a success is reported as no
  // length.
  std::uint64_t served = kNoLength;
  const TransferKind st = QueryRemoteSize(online.transport, url, served).kind;
  const std::wstring head = L"size: " + rel + L" local " + Decimal(localSize) + L" served ";
  if (st == DownloadNetworkError) {
    problems.push_back(head + L"nothing (no answer or a status other than 200 for " + url + L")");
    return;
  }
  if (st != DownloadOk) {
    problems.push_back(head + L"an unreadable length");
    return;
  }
  if (served == kNoLength) {
    problems.push_back(head + L"no length");
    return;
  }
  // Any size problem returns before the range probe, so each file gets at most one line from this
  // part.
  if (served != localSize) {
    problems.push_back(head + Decimal(served));
    return;
  }
  // The downloader asks for no range for an empty file.
  if (localSize == 0) return;

  IHttpTransport& t = online.transport;
  // Example: a 1000-byte file must answer "bytes 0-0/1000", compared after blanks are trimmed.
  const std::string expected = "bytes 0-0/" + std::to_string(localSize);
  const std::wstring rhead = L"ranges: " + rel + L" ";
  std::string asciiUrl;
  // A URL that cannot be turned into ASCII is reported as no answer, the same as a failed request.
  if (!UrlToAscii(url, asciiUrl) || !t.OpenGet(asciiUrl, "Range: bytes=0-0\r\n")) {
    problems.push_back(rhead + L"no answer to \"Range: bytes=0-0\"");
    return;
  }
  std::uint32_t status = 0;
  if (!t.StatusCode(status)) {
    problems.push_back(rhead + L"no status for \"Range: bytes=0-0\"");
  } else if (status != 206) {
    problems.push_back(rhead + L"answered " + Decimal(status) + L" to \"Range: bytes=0-0\", not 206");
  } else {
    std::string range;
    if (t.QueryHeader(HttpHeader::ContentRange, range) != HeaderQuery::Present) {
      problems.push_back(rhead + L"206 without Content-Range");
    } else if (TrimBlanks(range) != expected) {
      problems.push_back(rhead + L"Content-Range " + Quoted(Utf8ToWideLossy(TrimBlanks(range))) + L", expected " +
                         Quoted(Utf8ToWideLossy(expected)));
    }
  }
  // Reached on every path after OpenGet succeeded; the early return above opened no request.
  t.Close();
}

// The problem line for a manifest line that the downloader passes over;
// `names` maps the FoldedName of each entry to its path, `signedPair` tells
// that a line without a usable digest refuses the whole pair.
std::wstring PassedOverProblem(const std::string& line, UpdateManifestReader::Skipped why,
                               const std::map<std::wstring, std::wstring>& names, bool signedPair) {
  using Skipped = UpdateManifestReader::Skipped;
  const std::size_t comma = line.find(',');
  // Without a comma, find gives npos and rel becomes the whole line.
  const std::wstring rel = AnsiToWide(std::string_view(line).substr(0, comma));
  // Signed, a line without a usable digest refuses the pair whatever else is wrong with it.
  const bool refusesPair = signedPair && !LineHasUsableDigest(line);
  const std::wstring passed =
      refusesPair ? L"the downloader refuses the whole signed pair for it" : L"the downloader passes over this line";
  switch (why) {
    case Skipped::UnsafePath:
      return L"unsafe: " + AnsiToWide(line) + L" (" + passed + L")";
    case Skipped::NoDigest:
      return L"digest: " + rel + L" listed " + Quoted(AnsiToWide(line.substr(comma + 1, kDigestChars))) +
             L" is not 32 lowercase hexadecimal digits (" + passed + L")";
    case Skipped::Duplicate: {
      // names keeps the first path for each folded name, so the message names the entry the reader
      // took.
      const auto first = names.find(FoldedName(rel));
      return L"duplicate: " + rel + L" (the same file on Windows as " +
             (first != names.end() ? first->second : std::wstring(L"an earlier line")) + L"; " + passed + L")";
    }
    default:
      return L"unsafe: " + AnsiToWide(line) + L" (" + SkippedLineText(why) + L"; " + passed + L")";
  }
}

}  // namespace

int VerifyManifest(const VerifyOptions& options, IToolOutput& out) {
  // Arguments, the root folder, the public key and the manifest are all checked before any output
  // line. Each refusal returns kToolRefused without a summary.
  if (options.root.empty()) return UsageError(out, L"--root is missing");
  if (options.manifest.empty()) return UsageError(out, L"--manifest is missing");
  const fs::path root = ToFsPath(options.root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out.Error(L"cvmanifest: " + Quoted(options.root) + L" is not a folder");
    return kToolRefused;
  }
  std::optional<ManifestPublicKey> key;
  if (!options.pubkey.empty()) {
    std::wstring why;
    key = ParseManifestPublicKey(WideToUtf8(options.pubkey), &why);
    if (!key) {
      out.Error(L"cvmanifest: --pubkey: " + why);
      return kToolRefused;
    }
  }
  std::optional<std::string> bytes = ReadManifestBytes(ToFsPath(options.manifest));
  if (!bytes) {
    out.Error(L"cvmanifest: cannot read " + Quoted(options.manifest));
    return kToolRefused;
  }
  // Read by the downloader's own reader, so that a problem here is what the
  // downloader would pass over or take wrongly.
  UpdateManifestReader reader;
  reader.OpenBytes(std::move(*bytes));

  std::vector<std::wstring> problems;
  auto report = [&](const std::wstring& p) {
    problems.push_back(p);
    out.Line(p);
  };

  if (!reader.ReadServiceFlag()) {
    report(L"service: line 1 does not begin with \"1\"; the downloader shows maintenance");
  }
  if (key) {
    const SignatureCheck check = CheckSignature(*key, ToFsPath(options.manifest));
    for (const std::wstring& p : check.problems) report(p);
    if (check.signedAt) out.Line(L"signed: " + SigningTimeText(*check.signedAt) + L" (" + Decimal(*check.signedAt) + L")");
  }
  const std::string manifestBase = reader.ReadBaseUrl();

  std::string baseUrl;
  // An explicit --base-url wins over --online, and one that is not in the ANSI code page is sent
  // as UTF-8. With neither option, baseUrl stays empty and no server is asked.
  if (!options.baseUrl.empty()) {
    const std::optional<std::string> ansi = WideToAnsi(options.baseUrl);
    baseUrl = ansi ? *ansi : WideToUtf8(options.baseUrl);
  } else if (options.online) {
    if (manifestBase.empty()) {
      out.Error(L"cvmanifest: the manifest names no base URL on line 2");
      return kToolRefused;
    }
    baseUrl = manifestBase;
  }

  // The entries the downloader takes, in order, by its own rule. A line
  // without a comma is no entry (blank lines and notes are fine); every other
  // line it passes over is a problem, and so is an entry that names a file
  // the publisher cannot list.
  std::vector<std::pair<std::string, UpdateManifestReader::Skipped>> passedOver;
  // Registered before ReadAllEntries, which reports skipped lines through this callback; lines
  // without a comma are not collected.
  reader.OnSkippedLine([&](std::string_view line, UpdateManifestReader::Skipped why) {
    if (why != UpdateManifestReader::Skipped::NoComma) passedOver.emplace_back(line, why);
  });
  std::vector<UpdateManifestReader::Entry> taken = reader.ReadAllEntries();
  std::map<std::wstring, std::wstring> names;  // FoldedName of each entry, to its path
  for (const UpdateManifestReader::Entry& entry : taken) names.emplace(FoldedName(entry.relWide), entry.relWide);
  for (const auto& [line, why] : passedOver) report(PassedOverProblem(line, why, names, key.has_value()));

  std::vector<ManifestLine> entries;
  for (UpdateManifestReader::Entry& entry : taken) {
    const std::string& line = entry.line;
    ManifestLine e;
    e.relAnsi = std::move(entry.relAnsi);
    e.rel = std::move(entry.relWide);
    e.digest.assign(entry.digest, kDigestChars);
    e.size = entry.size;
    std::wstring why;
    // A wide path that converts back to bytes other than the line's own fails here; otherwise
    // RefusalReason decides. Either failure drops the entry from every later check.
    if (const std::optional<std::string> back = WideToAnsi(e.rel); !back || *back != e.relAnsi) {
      why = L"the path is not text of the ANSI code page (GBK)";
    } else {
      why = RefusalReason(e.rel);
    }
    if (!why.empty()) {
      report(L"unsafe: " + AnsiToWide(line) + L" (" + why + L")");
      continue;
    }
    // A size column the downloader cannot read: it asks the server instead.
    const std::string afterDigest = line.substr(e.relAnsi.size() + 1 + kDigestChars);
    if (!e.size && !afterDigest.empty() && afterDigest.front() == ',') {
      report(L"size: " + e.rel + L" listed " + Quoted(AnsiToWide(afterDigest.substr(1))) +
             L" is not a size (the downloader asks the server instead)");
    }
    entries.push_back(std::move(e));
  }

  std::vector<std::optional<std::uint64_t>> sizes;
  std::uint64_t totalBytes = 0;
  // Sizes are taken first so the hasher knows the total bytes. A missing file gets no size and
  // adds nothing to the total.
  for (const ManifestLine& e : entries) {
    const fs::path p = ToFsPath(LocalFile(options.root, e.rel));
    std::optional<std::uint64_t> size;
    std::error_code sec;
    if (fs::is_regular_file(p, sec)) {
      const auto n = fs::file_size(p, sec);
      if (!sec) size = static_cast<std::uint64_t>(n);
    }
    if (size) totalBytes += *size;
    sizes.push_back(size);
  }

  std::unique_ptr<IHttpTransport> transport;
  std::optional<OnlineCheck> online;
  if (!baseUrl.empty()) {
    transport = MakeHttpTransport();
    online.emplace(OnlineCheck{*transport, baseUrl});
  }

  FileHasher hasher(out, entries.size(), totalBytes);
  if (!hasher.Ready()) {
    out.Error(L"cvmanifest: out of memory");
    return kToolRefused;
  }
  std::uint64_t mapsChecked = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestLine& e = entries[i];
    // A missing file is counted as skipped by the hasher and gets no hash, map or server check.
    if (!sizes[i]) {
      hasher.CountSkipped();
      report(L"missing: " + e.rel);
      continue;
    }
    // The file's block map, when one is beside it, is checked against the
    // map of the file's bytes made in the same reads.
    const std::wstring local = LocalFile(options.root, e.rel);
    const std::wstring mapName = e.rel + kBlockMapSuffixW;
    const fs::path mapPath = ToFsPath(local + kBlockMapSuffixW);
    std::optional<BlockMap> map;
    std::optional<BlockMapBuilder> builder;
    // mapsChecked counts every map found, including one that cannot be read or parsed, and the
    // file is hashed either way. The builder takes the map's own block, sub-block and checkpoint
    // sizes so that its result can be compared with it.
    if (std::error_code mec; fs::exists(mapPath, mec)) {
      ++mapsChecked;
      const std::optional<std::string> mapBytes = ReadWholeFile(mapPath);
      if (!mapBytes) {
        report(L"block map: " + mapName + L" cannot be read");
      } else if (map = ReadBlockMap(*mapBytes); !map) {
        report(L"block map: " + mapName + L" is not a block map the program reads (its header, its format's "
                                          L"version or its length is wrong)");
      } else {
        builder.emplace(map->header.blockSize, map->header.subBlockSize, map->header.checkpointInterval);
      }
    }
    const std::optional<std::string> digest = hasher.Hash(local, std::nullopt, builder ? &*builder : nullptr);
    if (!digest) {
      report(L"unreadable: " + e.rel);
    } else if (CompareDigest(digest->c_str(), e.digest.c_str()) != 0) {
      report(L"digest: " + e.rel + L" local " + Utf8ToWideLossy(*digest) + L" listed " + Utf8ToWideLossy(e.digest));
    }
    // The listed size is compared with the size taken before hashing, not with the bytes the
    // hasher read.
    if (e.size && *e.size != *sizes[i]) {
      report(L"size: " + e.rel + L" local " + Decimal(*sizes[i]) + L" listed " + Decimal(*e.size));
    }
    if (digest && builder) {
      // A rebuilt map that does not parse means the header's sizes cannot describe this file.
      const std::optional<BlockMap> actual = ReadBlockMap(builder->Finish(*digest));
      if (!actual) {
        report(L"block map: " + mapName + L" has block sizes that no map of the file can have");
      } else {
        for (const std::wstring& p : CompareBlockMaps(mapName, *map, *actual)) report(p);
      }
    }
    if (online) {
      std::vector<std::wstring> served;
      // The server is asked only about files present locally, with the local size as the expected
      // length.
      CheckServed(*online, e.rel, *sizes[i], served);
      for (const std::wstring& p : served) report(p);
    }
  }

  const double seconds = hasher.seconds();
  // The count includes every reported problem, signature problems too, and any one of them makes
  // the exit code 1.
  out.Line(L"verified " + std::wstring(key ? L"the signature, " : L"") + Decimal(entries.size()) + L" files" +
           (mapsChecked != 0 ? L", " + Decimal(mapsChecked) + L" block maps" : std::wstring()) +
           (online ? L" and their addresses" : L"") + L", " +
           Decimal(hasher.bytes()) + L" bytes hashed in " + Fixed1(seconds) + L" s, " +
           Rate(hasher.bytes(), seconds) + L": " + Decimal(problems.size()) + L" problem" +
           (problems.size() == 1 ? L"" : L"s"));
  return problems.empty() ? kToolOk : kToolProblems;
}

}  // namespace cv
