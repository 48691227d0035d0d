#include "manifest/manifest.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/text_encoding.h"
#include "platform/text_scan.h"
#include "platform/fs.h"

namespace cv {
namespace {

constexpr std::size_t kSetupMaxBytes = 511;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsForbiddenInName(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x20u || u > 0x10FFFFu) return true;
  switch (c) {
    case L'<':
    case L'>':
    case L'"':
    case L'|':
    case L'?':
    case L'*':
    case L':':
      return true;
    default:
      return false;
  }
}

// "." and ".." step out of place; Windows also drops trailing dots and blanks
// from names, which turns "...", ". " and the like into one of those two.
bool IsDotsAndBlanksOnly(std::wstring_view component) {
  return std::all_of(component.begin(), component.end(),
                     [](wchar_t c) { return c == L'.' || c == L' '; });
}

void AppendPathBytes(std::wstring& out, const std::string& bytes) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (IsUnreservedUrlByte(b) || b == '/') {
      out.push_back(static_cast<wchar_t>(b));
    } else {
      AppendPercentEncoded(out, b);
    }
  }
}

}  // namespace

bool UpdateManifestReader::Open(const std::wstring& path) {
  m_in.reset();
  try {
    const std::filesystem::path fsPath = ToFsPath(path);
    std::error_code ec;
    if (std::filesystem::is_directory(fsPath, ec)) return false;
    auto file = std::make_unique<std::ifstream>(fsPath, std::ios::in | std::ios::binary);
    if (!file->is_open()) return false;
    m_in = std::move(file);
    return true;
  } catch (...) {
    return false;
  }
}

void UpdateManifestReader::OpenBytes(std::string bytes) {
  m_in = std::make_unique<std::istringstream>(std::move(bytes), std::ios::in | std::ios::binary);
}

bool UpdateManifestReader::ReadLine(std::string& line) {
  line.clear();
  if (!m_in || !std::getline(*m_in, line, '\n')) return false;
  // Without eof the line ended at its LF; only a CR right before that LF is
  // part of the line end.
  if (!m_in->eof() && !line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool UpdateManifestReader::ReadServiceFlag() {
  std::string line;
  return ReadLine(line) && !line.empty() && line[0] == '1';
}

std::string UpdateManifestReader::ReadBaseUrl() {
  std::string line;
  if (!ReadLine(line)) return {};
  return line;
}

void UpdateManifestReader::Skip(std::string_view line, Skipped why) const {
  if (m_skipped) m_skipped(line, why);
}

std::optional<UpdateManifestReader::Skipped> UpdateManifestReader::Refusal(std::string_view line, std::size_t comma,
                                                                           const std::wstring& rel,
                                                                           const std::wstring& folded) const {
  if (!IsSafeRelativePath(rel)) return Skipped::UnsafePath;
  if (!HasUsableDigest(line.substr(comma + 1))) return Skipped::NoDigest;
  if (const std::optional<Skipped> name = NameRefusal(rel)) return name;
  // The first line of a name wins.
  if (m_taken.count(folded) != 0) return Skipped::Duplicate;
  return std::nullopt;
}

bool UpdateManifestReader::NextEntry(Entry& out) {
  std::string& line = m_line;
  while (ReadLine(line)) {
    // GBK trail bytes start at 0x40, so a comma byte is always a comma.
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) {
      Skip(line, Skipped::NoComma);
      continue;
    }
    std::wstring relWide = AnsiToWide(std::string_view(line).substr(0, comma));
    std::wstring folded = FoldedName(relWide);
    if (const std::optional<Skipped> why = Refusal(line, comma, relWide, folded)) {
      Skip(line, *why);
      continue;
    }
    m_taken.insert(std::move(folded));

    std::memcpy(out.digest, line.data() + comma + 1, kDigestChars);
    out.digest[kDigestChars] = '\0';
    out.size = ListedSize(std::string_view(line).substr(comma + 1 + kDigestChars));
    out.relAnsi.assign(line, 0, comma);
    out.relWide = std::move(relWide);
    out.line = line;
    return true;
  }
  return false;
}

std::vector<UpdateManifestReader::Entry> UpdateManifestReader::ReadAllEntries() {
  std::vector<Entry> read;
  for (Entry e; NextEntry(e);) read.push_back(std::move(e));
  std::vector<std::wstring> rels;
  rels.reserve(read.size());
  for (const Entry& e : read) rels.push_back(e.relWide);
  const std::vector<bool> work = WorkFilesOfOthers(rels);
  std::vector<Entry> entries;
  entries.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (work[i]) {
      Skip(read[i].line, Skipped::WorkFile);
    } else {
      entries.push_back(std::move(read[i]));
    }
  }
  return entries;
}

void UpdateManifestReader::OnSkippedLine(std::function<void(std::string_view line, Skipped why)> listener) {
  m_skipped = std::move(listener);
}

std::vector<std::string> EntryLinesWithoutDigest(std::string_view bytes) {
  UpdateManifestReader reader;
  reader.OpenBytes(std::string(bytes));
  reader.ReadServiceFlag();
  reader.ReadBaseUrl();
  std::vector<std::string> lines;
  reader.OnSkippedLine([&lines](std::string_view line, UpdateManifestReader::Skipped why) {
    if (why != UpdateManifestReader::Skipped::NoComma && !LineHasUsableDigest(line)) lines.emplace_back(line);
  });
  reader.ReadAllEntries();
  return lines;
}

std::optional<std::uint64_t> ListedSize(std::string_view afterDigest) {
  // A size that cannot be read leaves the line as it is without one: older
  // readers take every line by its path and digest alone, so a line stays an
  // entry whatever follows its digest, and the digest still decides whether
  // a file is current. Only a size that reads exactly is trusted; without
  // one, the size is asked of the server as for a line that gives none.
  if (afterDigest.empty() || afterDigest.front() != ',') return std::nullopt;
  return ParseDecimal(TrimBlanks(afterDigest.substr(1)), kLargestListedSize);
}

bool IsSafeRelativePath(std::wstring_view relWide) {
  if (relWide.empty() || IsSeparator(relWide.front())) return false;
  if (std::any_of(relWide.begin(), relWide.end(), IsForbiddenInName)) return false;

  std::size_t start = 0;
  for (std::size_t i = 0; i <= relWide.size(); ++i) {
    if (i < relWide.size() && !IsSeparator(relWide[i])) continue;
    const std::wstring_view component = relWide.substr(start, i - start);
    if (component.empty() || IsDotsAndBlanksOnly(component)) return false;
    start = i + 1;
  }
  return true;
}

std::wstring EntryLocalPath(const std::wstring& downloadDir, const std::wstring& relWide) {
  std::wstring local = downloadDir + relWide;
  std::replace(local.begin() + static_cast<std::ptrdiff_t>(downloadDir.size()), local.end(), L'/', L'\\');
  return local;
}

std::wstring EntryDownloadUrl(const std::string& baseUrl, const std::wstring& relWide) {
  std::wstring url;
  url.reserve(baseUrl.size() + relWide.size() * 6);
  AppendUrlEscaped(url, baseUrl);

  // Which bytes: the ANSI code page when it can express the whole path (that
  // gives back the manifest's own bytes), UTF-8 otherwise.
  const bool useAnsi = WideToAnsi(relWide).has_value();

  // Separators are found in the wide text, so a GBK trail byte 0x5C inside a
  // name is escaped as %5C instead of being taken for a backslash.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relWide.size(); ++i) {
    if (i < relWide.size() && relWide[i] != L'\\') continue;
    const std::wstring_view name = std::wstring_view(relWide).substr(start, i - start);
    std::optional<std::string> bytes;
    if (useAnsi) bytes = WideToAnsi(name);
    AppendPathBytes(url, bytes ? *bytes : WideToUtf8(name));
    if (i < relWide.size()) url.push_back(L'/');
    start = i + 1;
  }
  return url;
}

std::wstring SetupTextFromBytes(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), kSetupMaxBytes));
  bytes = bytes.substr(0, bytes.find('\0'));
  std::wstring text = AnsiToWide(bytes);
  const std::size_t keep = text.find_last_not_of(L"\r\n \t");
  text.resize(keep == std::wstring::npos ? 0 : keep + 1);
  return text;
}

std::optional<std::wstring> ReadSetupFile(const std::wstring& path) {
  try {
    std::error_code ec;
    if (std::filesystem::is_directory(ToFsPath(path), ec)) return std::nullopt;
    std::optional<std::string> head = ReadFileHead(path, kSetupMaxBytes);
    if (!head) return std::nullopt;
    return SetupTextFromBytes(*head);
  } catch (...) {
    return std::nullopt;
  }
}


namespace {

bool IsLineBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool IsListed(const std::vector<std::wstring>& listed, std::wstring_view program) {
  if (!IsSafeRelativePath(program)) return false;
  return std::any_of(listed.begin(), listed.end(),
                     [&](const std::wstring& rel) { return SameRelativePath(rel, program); });
}

// Whether the last name of a path has an extension (a dot in it).
bool HasExtension(std::wstring_view path) {
  const std::size_t sep = path.find_last_of(L"\\/");
  const std::wstring_view name = sep == std::wstring_view::npos ? path : path.substr(sep + 1);
  return name.find(L'.') != std::wstring_view::npos;
}

}  // namespace

std::optional<InstallerLine> ResolveInstallerLine(std::wstring_view text, const std::vector<std::wstring>& listed) {
  while (!text.empty() && IsLineBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsLineBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  const auto argumentsAfter = [&](std::size_t end) {
    std::wstring_view rest = text.substr(end);
    while (!rest.empty() && IsLineBlank(rest.front())) rest.remove_prefix(1);
    return std::wstring(rest);
  };

  if (text.front() == L'"') {
    const std::size_t close = text.find(L'"', 1);
    if (close == std::wstring_view::npos) return std::nullopt;
    const std::wstring_view program = text.substr(1, close - 1);
    if (!IsListed(listed, program)) return std::nullopt;
    return InstallerLine{std::wstring(program), argumentsAfter(close + 1)};
  }

  // Prefixes that end where a blank begins, then the whole line.
  for (std::size_t end = 0; end <= text.size(); ++end) {
    if (end < text.size() && !(IsLineBlank(text[end]) && !IsLineBlank(text[end - 1]))) continue;
    std::wstring program(text.substr(0, end));
    if (!HasExtension(program)) program += L".exe";
    if (IsListed(listed, program)) return InstallerLine{std::move(program), argumentsAfter(end)};
  }
  return std::nullopt;
}

bool SameRelativePath(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && FoldedName(a) == FoldedName(b);
}

}  // namespace cv
