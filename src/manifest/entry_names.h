// Which lines of "update.txt" are entries: the one rule that the program's
// reader and check and the publisher's tool (cvmanifest) share.
//
// A line is an entry only when it names a file that is the line's alone and
// that the program may write:
// - it has a comma, and its relative path stays inside the download folder
//   (IsSafeRelativePath);
// - the 32 characters after the comma are the file's MD5 as 32 lowercase
//   hexadecimal digits, so that every entry is verified before it is placed;
// - no component opens a Windows device (CON, PRN, AUX, NUL, COM0-COM9,
//   LPT0-LPT9, also with an extension, CONIN$, CONOUT$) or ends in a dot or a
//   blank (Windows drops those, so "a.pak." is "a.pak");
// - it is none of the program's own files at the root of the download folder
//   (the manifests, their signature, the digest record);
// - no earlier entry names the same file as Windows compares names (case
//   through the file system's upper-casing, "/" as "\"): the first line of a
//   name wins;
// - it is not another entry's work file: its name plus ".tmp" (the partial
//   file), ".des" (the digest sidecar), ".dlt" (a block update's record) or
//   ".cvblocks" (its block map on the server).
// A line that is no entry takes no slot and is never fetched or placed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// Why a line after the first two of "update.txt" is no entry.
enum class SkippedLine {
  NoComma,             // no comma: not an entry (blank lines, notes)
  UnsafePath,          // the relative path fails IsSafeRelativePath
  NoDigest,            // the 32 characters after the comma are not 32 lowercase hexadecimal digits
  DeviceName,          // a component is a Windows device name
  TrailingDotOrBlank,  // a component ends in a dot or a blank
  ProgramFile,         // one of the program's own files at the folder's root
  Duplicate,           // an earlier entry names the same file
  WorkFile,            // another entry's partial file, sidecar, update record or block map
};

// A few words on a reason, for a checker's messages.
std::wstring SkippedLineText(SkippedLine why);

// The digest field: the 32 characters after an entry line's comma.
inline constexpr std::size_t kDigestChars = 32;

// Whether the text after an entry line's comma starts with a usable digest:
// 32 lowercase hexadecimal digits (what follows them is the size column, or
// ignored).
bool HasUsableDigest(std::string_view afterComma);

// Whether a whole entry line (with its comma) gives a usable digest.
bool LineHasUsableDigest(std::string_view line);

// The digest record's file at the root of the download folder.
inline constexpr wchar_t kDigestRecordFile[] = L"cvdigest.dat";

// A relative path in the form in which Windows compares names: every
// character upper-cased by the file system's table (UpcaseFileName), "/" as
// "\". Two paths with the same form are one file on Windows (names with a
// trailing dot or blank aside, which are no entries).
std::wstring FoldedName(std::wstring_view rel);

// Whether one path component opens a device on Windows: CON, PRN, AUX, NUL,
// COM0-COM9, LPT0-LPT9 (the superscripts 1 to 3 count as digits there),
// CONIN$ or CONOUT$, in any case, alone or before an
// extension (the name up to its first dot, blanks at its end dropped).
bool IsDeviceName(std::wstring_view component);

// Whether some component ends in a dot or a blank.
bool HasTrailingDotOrBlank(std::wstring_view rel);

// For a relative path that passes IsSafeRelativePath: why its name alone
// keeps it from being an entry (DeviceName, TrailingDotOrBlank,
// ProgramFile); nothing when it may be one.
std::optional<SkippedLine> NameRefusal(std::wstring_view rel);

// The endings of the work files that the program keeps beside an entry's
// file (transfer/file_transfer.h names them), or asks the server for beside
// its address.
inline constexpr std::wstring_view kPartialEnding = L".tmp";    // the partial file
inline constexpr std::wstring_view kSidecarEnding = L".des";    // the digest sidecar
inline constexpr std::wstring_view kRecordEnding = L".dlt";     // a block update's record
inline constexpr std::wstring_view kBlockMapEnding = L".cvblocks";  // the block map on the server
inline constexpr std::wstring_view kWorkFileEndings[] = {kPartialEnding, kSidecarEnding, kRecordEnding,
                                                         kBlockMapEnding};

// For relative paths that each pass the rules of one line (in file order,
// no two the same file): whether each is another one's work file.
std::vector<bool> WorkFilesOfOthers(const std::vector<std::wstring>& rels);

}  // namespace cv
