// The digest record of a download folder: for each file verified there (by
// a check, or after its download), its relative path, size, last-write time
// and MD5 digest text. A later check takes the recorded digest of a file
// whose size and last-write time are unchanged instead of reading it again.
//
// The record is one small file in the download folder, written whole
// through a temporary file and a rename, so that it is either the old or the
// new one. A record that cannot be read or does not parse is ignored
// whole. No manifest may name it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace cv {

inline constexpr const wchar_t* kDigestRecordName = L"cvdigest.dat";

class DigestRecord {
 public:
  // The record of the folder `dir` (ending in a backslash); empty when it is
  // missing or damaged.
  static DigestRecord Load(const std::wstring& dir);

  // The recorded digest text (32 lowercase hexadecimal digits) of `rel` when
  // it was recorded with exactly this stamp.
  std::optional<std::string> Find(const std::wstring& rel, const FileStamp& stamp) const;
  void Set(const std::wstring& rel, const FileStamp& stamp, const std::string& digestText);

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
