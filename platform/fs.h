// File-system helpers shared by the portable code.
//
// Paths are handled as wide strings in the Windows form: a backslash
// separates folders and the download folder ends in one. On Windows they are
// used as they are; native (Linux) builds, which run the same workflows in
// tests and tools, map each backslash to a slash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cv {

// The std::filesystem path for a Windows-form wide path.
std::filesystem::path ToFsPath(const std::wstring& path);

// True for an existing file or folder (the `_waccess(path, 0)` test).
bool PathExists(const std::wstring& path);

// What tells a regular file's content apart without reading it: its size
// and last-write time.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t writeTime = 0;  // in the file system's own units (100 ns on Windows, 1 ns elsewhere)
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file, in one query of the file system; nothing when
// there is none (missing, a folder).
std::optional<FileStamp> StampOf(const std::wstring& path);

// Length of a regular file, or nothing when it cannot be read.
std::optional<std::uint64_t> FileLength(const std::wstring& path);

// Creates one folder level; failures are ignored by callers.
bool MakeFolder(const std::wstring& path);

// Reads up to `max` bytes from the start of a file; nothing when it cannot be opened.
std::optional<std::string> ReadFileHead(const std::wstring& path, std::size_t max);

// Writes `bytes` as the whole content of a file (created or truncated).
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);

}  // namespace cv
