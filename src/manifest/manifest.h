// The update manifest "update.txt" and the installer manifest "setup.txt".
//
// "update.txt" is byte text in the ANSI code page: line 1 the service flag,
// line 2 the base URL, then one "relative path,digest" entry per line, or
// "relative path,digest,size" (the file's size in bytes, decimal). A line
// ends at LF; a CR directly before the LF is not part of the line. Entry lines
// come from the network: which of them are entries is the rule of
// manifest/entry_names.h (a path that could leave the download folder, no
// usable digest, a name that Windows folds onto another file or that the
// program keeps for itself), and every other line is passed over like a line
// without a comma.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "manifest/entry_names.h"

namespace cv {

// Reads the local copy of "update.txt" line by line, in order: the service
// flag, the base URL, then the entries.
class UpdateManifestReader {
 public:
  // False when the file cannot be opened.
  bool Open(const std::wstring& path);
  // Reads the manifest from bytes in memory instead of a file.
  void OpenBytes(std::string bytes);

  // Reads line 1: true only when its first byte is '1'. An empty or missing
  // line 1 (or one that starts with a byte-order mark) means maintenance.
  bool ReadServiceFlag();

  // Reads line 2 whole; empty when there is none.
  std::string ReadBaseUrl();

  struct Entry {
    std::string relAnsi;   // the bytes before the first comma
    std::wstring relWide;  // the same, converted from the ANSI code page
    char digest[33];       // the 32 lowercase hexadecimal digits after the comma; [32] NUL
    // The size the line gives after the digest; nothing when it gives none or
    // a malformed one (see ListedSize).
    std::optional<std::uint64_t> size;
    std::string line;  // the whole line, without its line end
  };

  // Reads up to the next line that passes the rules of one line and names a
  // file no earlier entry names; false at the end of the file (or on a read
  // error). Every other line is passed over. The rule that needs the whole
  // list (work files of other entries) is ReadAllEntries' own.
  bool NextEntry(Entry& out);

  // Every remaining entry, in file order, by NextEntry, without the entries
  // that are another entry's work file: the program's list of files.
  std::vector<Entry> ReadAllEntries();

  // Why a line was passed over.
  using Skipped = SkippedLine;
  // Called with each line passed over (without its line end) and why: by
  // NextEntry in file order, then by ReadAllEntries for the work files it
  // drops; for a checker that shows what the reader ignores.
  void OnSkippedLine(std::function<void(std::string_view line, Skipped why)> listener);

  // The whole line (without its line end) of the entry NextEntry last gave.
  const std::string& EntryLine() const { return m_line; }

 private:
  // One line without its line end; false when nothing is left to read.
  bool ReadLine(std::string& line);
  // Why `line` (its comma at `comma`, its path `rel`, folded as FoldedName
  // gives it) is no entry; nothing when it is one.
  std::optional<Skipped> Refusal(std::string_view line, std::size_t comma, const std::wstring& rel,
                                 const std::wstring& folded) const;
  void Skip(std::string_view line, Skipped why) const;

  std::unique_ptr<std::istream> m_in;
  std::string m_line;
  std::function<void(std::string_view, Skipped)> m_skipped;
  std::unordered_set<std::wstring> m_taken;  // the entries' names so far, as FoldedName gives them
};

// The lines after the first two of the update manifest `bytes` that have a
// comma but no usable digest (HasUsableDigest), whatever else keeps them
// from being entries, in file order and without their line ends. A signed
// pair must have none, or it is refused as a whole: one signature vouches
// for every line.
std::vector<std::string> EntryLinesWithoutDigest(std::string_view bytes);

// The largest size a manifest line may give (1 PiB): no disk holds more, so
// a larger one is a broken line.
inline constexpr std::uint64_t kLargestListedSize = std::uint64_t{1} << 50;

// The size an entry line gives in the text that follows its 32 digest
// characters: a comma, then decimal digits to the line's end (blanks around
// them allowed). Nothing for any other text, for digits beyond
// kLargestListedSize, or when the digest is shorter than 32 characters.
std::optional<std::uint64_t> ListedSize(std::string_view afterDigest);

// True when `relWide` names a file strictly inside the download folder: not
// empty, no drive, colon or leading separator, no empty, "." or ".."
// component (backslash and slash both separate), and no control character or
// character that Windows forbids in names.
bool IsSafeRelativePath(std::wstring_view relWide);

// The entry's local path: download folder (ending in a backslash) + relative
// path, with each "/" of the path as a backslash (both separate folders).
std::wstring EntryLocalPath(const std::wstring& downloadDir, const std::wstring& relWide);

// The entry's download address: the base URL as written followed by the
// relative path in the ANSI code page, with each backslash separator sent as
// "/" and every other byte outside A-Z a-z 0-9 - . _ ~ and "/" written as %XX.
// Bytes of the base URL that may not stand in a URL (controls, space, bytes
// above 0x7E) are written as %XX too, so the result is plain ASCII. A relative
// path that the ANSI code page cannot express is sent as its UTF-8 bytes.
std::wstring EntryDownloadUrl(const std::string& baseUrl, const std::wstring& relWide);

// Reads "setup.txt": at most its first 511 bytes, up to the first NUL,
// converted from the ANSI code page, without trailing CR, LF, blanks and tabs.
// Nothing when the file cannot be opened.
std::optional<std::wstring> ReadSetupFile(const std::wstring& path);
// The same for the file's bytes.
std::wstring SetupTextFromBytes(std::string_view bytes);

// The installer line of "setup.txt": the program, a path relative to the
// download folder, and the arguments handed to it as written.
struct InstallerLine {
  std::wstring program;
  std::wstring arguments;
  bool operator==(const InstallerLine&) const = default;
};

// Resolves the text of "setup.txt" against the relative paths that
// "update.txt" lists, the way Windows runs an unquoted command line: a quoted
// program is taken as it stands (it must be listed); otherwise the line is
// tried at each blank or tab, shortest prefix first, and a prefix whose last
// name has no extension gets ".exe" appended (as CreateProcess does); the
// first prefix that names a listed file (SameRelativePath) and passes
// IsSafeRelativePath is the program, spelled as setup.txt writes it, and the
// rest after the blanks that follow it are the arguments. Nothing when
// the text is empty, a quote is not closed, or no prefix names a listed file.
std::optional<InstallerLine> ResolveInstallerLine(std::wstring_view text, const std::vector<std::wstring>& listed);

// True when two relative paths name the same file on Windows: the same
// FoldedName (case through the file system's upper-casing, backslash and
// slash as the same separator).
bool SameRelativePath(std::wstring_view a, std::wstring_view b);

}  // namespace cv
