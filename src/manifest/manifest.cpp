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

constexpr std::size_t kDigestChars = 32;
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

bool UpdateManifestReader::NextEntry(Entry& out) {
  std::string& line = m_line;
  while (ReadLine(line)) {
    // GBK trail bytes start at 0x40, so a comma byte is always a comma.
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) {
      if (m_skipped) m_skipped(line, Skipped::NoComma);
      continue;
    }

    std::wstring relWide = AnsiToWide(std::string_view(line).substr(0, comma));
    if (!IsSafeRelativePath(relWide)) {
      if (m_skipped) m_skipped(line, Skipped::UnsafePath);
      continue;
    }

    const std::size_t avail = line.size() - comma - 1;
    const std::size_t take = std::min(avail, kDigestChars);
    std::memset(out.digest, 0, sizeof out.digest);
    std::memcpy(out.digest, line.data() + comma + 1, take);
    out.size = avail > kDigestChars ? ListedSize(std::string_view(line).substr(comma + 1 + kDigestChars))
                                    : std::nullopt;
    out.relAnsi.assign(line, 0, comma);
    out.relWide = std::move(relWide);
    return true;
  }
  return false;
}

void UpdateManifestReader::OnSkippedLine(std::function<void(std::string_view line, Skipped why)> listener) {
  m_skipped = std::move(listener);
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
  return downloadDir + relWide;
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

// One character of a file name in the form that Windows compares: upper case
// for the letters of the scripts that have case, backslash for a slash.
std::uint32_t FoldForCompare(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u == '/') return '\\';
  if (u >= 'a' && u <= 'z') return u - 0x20;
  if (u < 0x80) return u;
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 0x20;  // Latin-1
  if (u == 0xFF) return 0x178;
  if ((u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177)) return u & ~1u;  // Latin Extended-A
  if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) return (u & 1u) ? u : u - 1;
  if (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2) return u - 0x20;  // Greek
  if (u >= 0x430 && u <= 0x44F) return u - 0x20;                 // Cyrillic
  if (u >= 0x450 && u <= 0x45F) return u - 0x50;
  if (u >= 0xFF41 && u <= 0xFF5A) return u - 0x20;  // full-width Latin
  return u;
}

}  // namespace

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
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldForCompare(a[i]) != FoldForCompare(b[i])) return false;
  }
  return true;
}

}  // namespace cv
