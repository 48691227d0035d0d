// libFuzzer target: arbitrary bytes as "update.txt", as "setup.txt" (whose
// installer line is resolved against the entries the same bytes list, and
// against a fixed list with blanks in its names) and as a signature file.
//
// Besides the sanitizers' checks (no read past the input, no undefined
// behaviour), it asserts that nothing the readers accept could name a file
// outside the download folder: every entry path and the installer's program
// pass the safety rule and an independent check of it written here; and that
// the entries are what the shared rule of entries lets through: each with a
// usable digest, no two one file on Windows, none a device, a dotted name,
// one of the program's own files or another entry's work file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/entry_names.h"
#include "manifest/manifest.h"
#include "manifest/manifest_signature.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("property violated: %s\n", what);
    std::abort();
  }
}

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Windows' view of one name: trailing dots and blanks are dropped.
std::wstring_view WindowsName(std::wstring_view name) {
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.remove_suffix(1);
  return name;
}

// The rule, stated differently: relative, no drive or stream, and every
// name a real name that stays where it is.
bool StaysInside(std::wstring_view path) {
  if (path.empty() || IsSep(path[0])) return false;
  for (wchar_t c : path) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x20 || c == L':' || c == L'"' || c == L'*' || c == L'?' || c == L'<' || c == L'>' || c == L'|')
      return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSep(path[end])) ++end;
    const std::wstring_view name = path.substr(start, end - start);
    if (name.empty() || WindowsName(name).empty()) return false;  // "", ".", "..", "...", ". "
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  cv::UpdateManifestReader reader;
  reader.OpenBytes(bytes);
  const bool open = reader.ReadServiceFlag();
  Require(!open || (size > 0 && data[0] == '1'), "service flag without a leading 1");
  const std::string baseUrl = reader.ReadBaseUrl();
  Require(baseUrl.size() <= size, "base URL longer than the input");
  Require(baseUrl.find('\n') == std::string::npos, "base URL holds a line feed");

  using Skipped = cv::UpdateManifestReader::Skipped;
  reader.OnSkippedLine([](std::string_view line, Skipped why) {
    Require(line.find('\n') == std::string_view::npos, "passed-over line holds a line feed");
    const std::size_t comma = line.find(',');
    if (why == Skipped::NoComma) {
      Require(comma == std::string_view::npos, "line with a comma passed over as having none");
      return;
    }
    Require(comma != std::string_view::npos, "line without a comma passed over as unsafe");
    const std::wstring rel = cv::AnsiToWide(line.substr(0, comma));
    const bool safe = cv::IsSafeRelativePath(rel);
    Require((why == Skipped::UnsafePath) == !safe, "safe path passed over as unsafe, or an unsafe one otherwise");
    if (why == Skipped::NoDigest) Require(!cv::LineHasUsableDigest(line), "usable digest passed over");
    if (why == Skipped::DeviceName || why == Skipped::TrailingDotOrBlank || why == Skipped::ProgramFile) {
      Require(cv::NameRefusal(rel) == why, "name passed over for another reason than its own");
    }
  });

  const std::wstring dir = L"C:\\Game\\";
  std::vector<std::wstring> listed;
  std::set<std::wstring> folded;
  for (const cv::UpdateManifestReader::Entry& e : reader.ReadAllEntries()) {
    listed.push_back(e.relWide);
    // No two entries are one file on Windows, and none is one of the program's.
    Require(folded.insert(cv::FoldedName(e.relWide)).second, "two entries name one file");
    Require(!cv::NameRefusal(e.relWide), "an entry names a device, a dotted name or the program's own file");
    Require(cv::LineHasUsableDigest(e.line), "an entry without a usable digest");
    Require(cv::IsDigestText(std::string_view(e.digest, 32)), "an entry's digest is no digest text");
    Require(cv::IsSafeRelativePath(e.relWide), "entry refused by the safety rule");
    Require(StaysInside(e.relWide), "entry leaves the download folder");
    Require(e.relAnsi.find(',') == std::string::npos, "entry path holds a comma");
    Require(e.relAnsi.find('\n') == std::string::npos, "entry path holds a line feed");
    Require(bytes.find(e.relAnsi + ",") != std::string::npos, "entry path not taken from the input");
    Require(e.digest[32] == '\0', "digest not terminated");
    Require(!e.size || *e.size <= cv::kLargestListedSize, "a listed size beyond any disk");
    Require(!e.size || e.line.size() > e.relAnsi.size() + 1 + 32, "a size without 32 digest characters");
    Require(e.line.compare(0, e.relAnsi.size() + 1, e.relAnsi + ",") == 0, "entry line is another one");
    const std::wstring local = cv::EntryLocalPath(dir, e.relWide);
    Require(local.size() == dir.size() + e.relWide.size() && local.compare(0, dir.size(), dir) == 0 &&
                local.find(L'/') == std::wstring::npos && cv::SameRelativePath(local.substr(dir.size()), e.relWide),
            "local path is not the folder and the relative path");
    const std::wstring url = cv::EntryDownloadUrl(baseUrl, e.relWide);
    for (wchar_t c : url) Require(c > 0x20 && c < 0x7F, "download address not plain ASCII");
  }
  // No entry is the work file of another.
  for (const std::wstring& name : folded) {
    for (std::wstring_view ending : cv::kWorkFileEndings) {
      Require(folded.count(name + cv::FoldedName(ending)) == 0, "an entry is another one's work file");
    }
  }

  const std::wstring setupText = cv::SetupTextFromBytes(bytes);
  Require(setupText.size() <= 511, "setup text longer than 511 characters");
  const std::vector<std::wstring> fixedList = {L"Setup.exe", L"Corvella Setup.exe", L"sub dir\\Game Setup.exe",
                                               L"Corvella.exe", L"a b c.exe"};
  const std::vector<std::wstring>* const lists[] = {&listed, &fixedList};
  for (const std::vector<std::wstring>* names : lists) {
    const std::optional<cv::InstallerLine> line = cv::ResolveInstallerLine(setupText, *names);
    if (!line) continue;
    Require(cv::IsSafeRelativePath(line->program), "installer refused by the safety rule");
    Require(StaysInside(line->program), "installer leaves the download folder");
    Require(line->program.find(L'"') == std::wstring::npos, "installer breaks out of its quotes");
    bool isListed = false;
    for (const std::wstring& name : *names) isListed = isListed || cv::SameRelativePath(name, line->program);
    Require(isListed, "installer not listed");
    // The program is the text's own, or the text's own with ".exe" added.
    const std::wstring_view program(line->program);
    Require(setupText.find(program) != std::wstring::npos ||
                (program.size() > 4 && program.substr(program.size() - 4) == L".exe" &&
                 setupText.find(program.substr(0, program.size() - 4)) != std::wstring::npos),
            "installer not taken from the text");
    Require(setupText.find(line->arguments) != std::wstring::npos, "arguments not taken from the text");
    Require(line->arguments.empty() || (line->arguments.front() != L' ' && line->arguments.front() != L'\t'),
            "arguments start with a blank");
  }

  // The signature file: only exactly 80 bytes with the header and a time in
  // range are taken, and writing them back gives the same bytes.
  if (const std::optional<cv::ManifestSignatureFile> sig = cv::ParseManifestSignatureFile(bytes)) {
    Require(size == cv::kSignatureFileBytes, "signature file of another length accepted");
    Require(std::memcmp(data, cv::kSignatureFileMagic, cv::kSignatureFileHeaderBytes) == 0,
            "signature file without its header accepted");
    Require(sig->signedAt >= 1 && sig->signedAt <= cv::kLatestSigningTime, "signing time out of range");
    Require(sig->signature.size() == cv::kManifestSignatureBytes, "signature not 64 bytes");
    Require(cv::ManifestSignatureFileBytes(*sig) == bytes, "signature file does not round-trip");
  }
  return 0;
}
