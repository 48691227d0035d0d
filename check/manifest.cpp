#include "check/manifest.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/text_encoding.h"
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
  try {
    if (m_in.is_open()) m_in.close();
    m_in.clear();
    const std::filesystem::path fsPath = ToFsPath(path);
    std::error_code ec;
    if (std::filesystem::is_directory(fsPath, ec)) return false;
    m_in.open(fsPath, std::ios::in | std::ios::binary);
    return m_in.is_open();
  } catch (...) {
    return false;
  }
}

bool UpdateManifestReader::ReadLine(std::string& line) {
  line.clear();
  if (!m_in.is_open() || !std::getline(m_in, line, '\n')) return false;
  // Without eof the line ended at its LF; only a CR right before that LF is
  // part of the line end.
  if (!m_in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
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
  std::string line;
  while (ReadLine(line)) {
    // GBK trail bytes start at 0x40, so a comma byte is always a comma.
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;

    std::wstring relWide = AnsiToWide(std::string_view(line).substr(0, comma));
    if (!IsSafeRelativePath(relWide)) continue;

    const std::size_t avail = line.size() - comma - 1;
    const std::size_t take = std::min(avail, kDigestChars);
    std::memset(out.digest, 0, sizeof out.digest);
    std::memcpy(out.digest, line.data() + comma + 1, take);
    out.relAnsi.assign(line, 0, comma);
    out.relWide = std::move(relWide);
    return true;
  }
  return false;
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

std::wstring EntryRelativePath(const std::wstring& localPath, const std::wstring& downloadDir) {
  if (localPath.size() <= downloadDir.size()) return {};
  return localPath.substr(downloadDir.size());
}

std::wstring EntryDownloadUrl(const std::string& baseUrl, const std::wstring& relWide) {
  std::wstring url;
  url.reserve(baseUrl.size() + relWide.size() * 6);
  for (char ch : baseUrl) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x20 || b >= 0x7F) {
      AppendPercentEncoded(url, b);
    } else {
      url.push_back(static_cast<wchar_t>(b));
    }
  }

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

std::optional<std::wstring> ReadSetupFile(const std::wstring& path) {
  try {
    std::error_code ec;
    if (std::filesystem::is_directory(ToFsPath(path), ec)) return std::nullopt;
    std::optional<std::string> head = ReadFileHead(path, kSetupMaxBytes);
    if (!head) return std::nullopt;
    const std::size_t nul = head->find('\0');
    if (nul != std::string::npos) head->resize(nul);

    std::wstring text = AnsiToWide(*head);
    const std::size_t keep = text.find_last_not_of(L"\r\n \t");
    text.resize(keep == std::wstring::npos ? 0 : keep + 1);
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace cv
