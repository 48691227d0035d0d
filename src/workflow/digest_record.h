// The digest record of a download folder: for each file verified there (by
// a check, or after its download), its relative path, its stamp (size,
// last-write time and change time, see FileStamp) and its MD5 digest text.
// A later check takes the recorded digest of a file whose stamp is
// unchanged instead of reading it again. The change time is what catches a
// file rewritten by a tool that keeps its size and last-write time.
//
// The record is one small file in the download folder, "cvdigest.dat", in
// UTF-8, written whole through a temporary file and a rename, so that it is
// either the old or the new one:
//
//   cvdigest 2
//   <digest> <size> <last-write time> <change time> <relative path>
//   ...                                           (one line per file)
//   end <MD5 text of every byte before this line>
//
// The digest is 32 lowercase hexadecimal digits; size and times are decimal
// (times in the file system's own units, a leading '-' allowed); the path
// is the manifest's, with backslashes. A record that cannot be read or does
// not parse is ignored whole; so is a record of the earlier form
// ("cvdigest 1", without change times), so that every file is read once
// more. No manifest may name it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "manifest/entry_names.h"
#include "platform/fs.h"

namespace cv {

// No entry names it (manifest/entry_names.h).
inline constexpr const wchar_t* kDigestRecordName = kDigestRecordFile;

class DigestRecord {
 public:
  // The record of the folder `dir` (ending in a backslash); empty when it is
  // missing or damaged.
  static DigestRecord Load(const std::wstring& dir);

  // The recorded digest text (32 lowercase hexadecimal digits) of `rel` when
  // it was recorded with exactly this stamp.
  std::optional<std::string> Find(const std::wstring& rel, const FileStamp& stamp) const;
  void Set(const std::wstring& rel, const FileStamp& stamp, const std::string& digestText);
  // Drops what is recorded for `rel`; false when nothing was.
  bool Forget(const std::wstring& rel);

  // Writes the record into `dir`: a temporary file, then a rename over the
  // old record. False when it cannot be written; the old record then stays.
  bool Save(const std::wstring& dir) const;

  std::size_t Size() const { return m_items.size(); }
  bool operator==(const DigestRecord&) const = default;

 private:
  struct Item {
    FileStamp stamp;
    std::string digest;
    bool operator==(const Item&) const = default;
  };
  std::map<std::wstring, Item> m_items;  // by relative path as the manifest names it
};

}  // namespace cv
