/*
 * Turns native names into the backslash-separated relative paths the manifest lists, orders them,
 * decides which may be listed, and builds local paths and message text from them. RelativePathLess
 * orders by the parts SplitRelative gives, and RefusalReason returns the first check that fails.
 */
#include "tools/cvmanifest/game_paths.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "manifest/entry_names.h"
#include "manifest/manifest.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"

namespace cv {

std::vector<std::wstring> SplitRelative(const std::wstring& rel) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  // The loop runs to i == size so the last part is pushed too: "a\" gives "a" and an empty part.
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != L'\\') continue;
    parts.push_back(rel.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

bool RelativePathLess(const std::wstring& a, const std::wstring& b) {
  const std::vector<std::wstring> pa = SplitRelative(a);
  const std::vector<std::wstring> pb = SplitRelative(b);
  // As whole strings, "a.txt" would come first, since '.' is below '\'; per part, "a" is a prefix
  // of "a.txt" and sorts first.
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(),
                                      [](const std::wstring& x, const std::wstring& y) {
                                        return std::lexicographical_compare(
                                            x.begin(), x.end(), y.begin(), y.end(), [](wchar_t p, wchar_t q) {
                                              // The cast compares code units unsigned, so the
                                              // order does not hang on whether wchar_t is signed.
                                              return static_cast<std::uint32_t>(p) < static_cast<std::uint32_t>(q);
                                            });
                                      });
}

std::wstring RefusalReason(const std::wstring& rel) {
  if (rel.find(L',') != std::wstring::npos) return L"a comma cannot stand in a manifest path";
  if (!IsSafeRelativePath(rel)) return L"the downloader refuses this name";
  const std::optional<std::string> ansi = WideToAnsi(rel);
  // A name passes only when converting to ANSI and back gives the same wide text, not merely when
  // the conversion succeeds.
  if (!ansi || AnsiToWide(*ansi) != rel) return L"the ANSI code page (GBK) cannot express this name";
  if (const std::optional<SkippedLine> why = NameRefusal(rel)) {
    switch (*why) {
      case SkippedLine::DeviceName:
        return L"a Windows device name cannot be a file";
      case SkippedLine::TrailingDotOrBlank:
        return L"Windows drops a dot or blank at the end of a name, so the downloader passes over it";
      default:
        return L"the downloader keeps a file of this name for itself";
    }
  }
  return {};
}

bool ComponentToWide(const std::filesystem::path& component, std::wstring& wide) {
#ifdef _WIN32
  wide = component.native();
  return true;
#else
  std::optional<std::wstring> decoded = Utf8ToWide(component.native());
  if (decoded) wide = std::move(*decoded);
  return decoded.has_value();
#endif
}

std::wstring DisplayName(const std::filesystem::path& p) {
#ifdef _WIN32
  return p.native();
#else
  if (std::optional<std::wstring> w = Utf8ToWide(p.native())) return *w;
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (char ch : p.native()) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<wchar_t>(b));
    } else {
      // Bytes outside printable ASCII are shown as escapes, so byte 0xE9 becomes \xE9.
      out += {L'\\', L'x', kHex[b >> 4], kHex[b & 0x0F]};
    }
  }
  return out;
#endif
}

std::wstring LocalFile(const std::wstring& root, const std::wstring& rel) {
  std::wstring folder = root;
  // A separator is added only when the root lacks one, so the folder ends in one separator either
  // way; an empty root stays empty.
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  return EntryLocalPath(folder, rel);
}

}  // namespace cv
