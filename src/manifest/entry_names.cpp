/*
 * Applies the name rules that decide which manifest lines are entries, comparing names in the
 * upper-cased, backslash form Windows uses. NameRefusal answers from one path alone: device names,
 * trailing dots or blanks, the program's own files. WorkFilesOfOthers needs the whole list of
 * accepted paths, so it runs after each line has passed. SkippedLineText turns each refusal into
 * words for messages.
 */
#include "manifest/entry_names.h"

#include <algorithm>
#include <unordered_set>

#include "platform/name_case.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

// Both slashes count as separators; FoldedName later turns "/" into "\" for comparisons.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The files the program itself writes, reads or deletes at the root of the
// download folder: the manifests, the signature fetched beside update.txt,
// the digest record and the temporary file it is written through.
constexpr std::wstring_view kProgramFiles[] = {L"update.txt", L"setup.txt", L"update.txt.sig", kDigestRecordFile,
                                               L"cvdigest.dat.tmp"};

// Only a single-component path can match, so "data/update.txt" passes, while "UPDATE.TXT" folds
// equal to "update.txt" and is refused.
bool IsProgramFile(std::wstring_view rel) {
  if (std::any_of(rel.begin(), rel.end(), IsSeparator)) return false;
  const std::wstring folded = FoldedName(rel);
  return std::any_of(std::begin(kProgramFiles), std::end(kProgramFiles),
                     [&](std::wstring_view own) { return FoldedName(own) == folded; });
}

// Calls `each` with every component of a relative path.
template <typename F>
void ForEachComponent(std::wstring_view rel, F each) {
  // The loop runs up to rel.size() inclusive so the last component is emitted too; doubled
  // separators give empty components, e.g. "a//b" yields "a", "", "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !IsSeparator(rel[i])) continue;
    each(rel.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

std::wstring SkippedLineText(SkippedLine why) {
  switch (why) {
    case SkippedLine::NoComma:
      return L"no comma";
    case SkippedLine::UnsafePath:
      return L"the path could leave the download folder";
    case SkippedLine::NoDigest:
      return L"no digest of 32 lowercase hexadecimal digits";
    case SkippedLine::DeviceName:
      return L"a Windows device name";
    case SkippedLine::TrailingDotOrBlank:
      return L"a name that ends in a dot or a blank, which Windows drops";
    case SkippedLine::ProgramFile:
      return L"one of the downloader's own files";
    case SkippedLine::Duplicate:
      return L"the same file on Windows as an earlier line";
    case SkippedLine::WorkFile:
      return L"the downloader's work file of another listed file";
  }
  // Reached only for a value outside the eight enumerators the switch covers.
  return {};
}

// substr clamps to the text's length, so a field shorter than kDigestChars is passed whole to
// IsDigestText.
bool HasUsableDigest(std::string_view afterComma) { return IsDigestText(afterComma.substr(0, kDigestChars)); }

bool LineHasUsableDigest(std::string_view line) {
  // Only the first comma counts; the digest field starts right after it.
  const std::size_t comma = line.find(',');
  return comma != std::string_view::npos && HasUsableDigest(line.substr(comma + 1));
}

std::wstring FoldedName(std::wstring_view rel) {
  std::wstring folded = UpcaseFileName(rel);
  std::replace(folded.begin(), folded.end(), L'/', L'\\');
  return folded;
}

bool IsDeviceName(std::wstring_view component) {
  // With no dot, find returns npos and substr takes the whole component; otherwise only the part
  // before the first dot is checked, so "con.txt" and "NUL .log" both match.
  std::wstring_view base = component.substr(0, component.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  static constexpr std::wstring_view kPlain[] = {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"};
  for (std::wstring_view n : kPlain) {
    if (EqualsNoCase(base, n)) return true;
  }
  // A four-character base starting with com or lpt is a device when its fourth character is a
  // digit, e.g. "COM0" or "lpt9"; "com10" has five characters and is not.
  if (base.size() == 4 && (EqualsNoCase(base.substr(0, 3), L"com") || EqualsNoCase(base.substr(0, 3), L"lpt"))) {
    // Windows takes the superscripts one to three for digits there too.
    const wchar_t d = base[3];
    return (d >= L'0' && d <= L'9') || d == L'\u00B9' || d == L'\u00B2' || d == L'\u00B3';
  }
  return false;
}

bool HasTrailingDotOrBlank(std::wstring_view rel) {
  bool found = false;
  ForEachComponent(rel, [&](std::wstring_view c) {
    // Empty components, from doubled separators, are never counted as ending in a dot or blank.
    found = found || (!c.empty() && (c.back() == L'.' || c.back() == L' '));
  });
  return found;
}

std::optional<SkippedLine> NameRefusal(std::wstring_view rel) {
  bool device = false;
  // Devices are checked first, so a path breaking several rules reports DeviceName.
  ForEachComponent(rel, [&](std::wstring_view c) { device = device || IsDeviceName(c); });
  if (device) return SkippedLine::DeviceName;
  if (HasTrailingDotOrBlank(rel)) return SkippedLine::TrailingDotOrBlank;
  if (IsProgramFile(rel)) return SkippedLine::ProgramFile;
  return std::nullopt;
}

std::vector<bool> WorkFilesOfOthers(const std::vector<std::wstring>& rels) {
  std::vector<std::wstring> folded;
  folded.reserve(rels.size());
  for (const std::wstring& rel : rels) folded.push_back(FoldedName(rel));
  const std::unordered_set<std::wstring> names(folded.begin(), folded.end());
  std::vector<std::wstring> endings;
  for (std::wstring_view e : kWorkFileEndings) endings.push_back(FoldedName(e));

  std::vector<bool> work(rels.size(), false);
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const std::wstring& name = folded[i];
    for (const std::wstring& e : endings) {
      // The ending must be strictly shorter than the name; e.g. "A.PAK.TMP" minus ".TMP" gives
      // "A.PAK", which is marked only if that name is in the list.
      if (name.size() <= e.size() || name.compare(name.size() - e.size(), e.size(), e) != 0) continue;
      // The set holds every name, marked ones included, so with "a", "a.tmp" and "a.tmp.tmp" the
      // last two are both marked.
      if (names.count(name.substr(0, name.size() - e.size())) != 0) {
        work[i] = true;
        break;
      }
    }
  }
  return work;
}

}  // namespace cv
