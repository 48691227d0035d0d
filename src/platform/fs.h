// File-system helpers shared by the portable code.
//
// Paths are handled as wide strings in the Windows form: a backslash
// separates folders and the download folder ends in one. On Windows they are
// used as they are; native (Linux) builds, which run the same workflows in
// tests and tools, map each backslash to a slash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace cv {

// The std::filesystem path for a Windows-form wide path.
std::filesystem::path ToFsPath(const std::wstring& path);

// True for an existing file or folder (the `_waccess(path, 0)` test).
bool PathExists(const std::wstring& path);

// What tells a regular file's content apart without reading it: its size,
// its last-write time and its change time. Every write and every change of
// the file's times or attributes moves the change time (NTFS ChangeTime,
// POSIX st_ctim), and no program can set it back, so a file rewritten with
// its old size and last-write time still shows a new stamp.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t writeTime = 0;   // in the file system's own units (100 ns on Windows, 1 ns elsewhere)
  std::int64_t changeTime = 0;  // same units
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a regular file, in one query of the file system that does
// not open the file; nothing when there is none (missing, a folder) or when
// the file system keeps no change time (the file must then be read).
std::optional<FileStamp> StampOf(const std::wstring& path);

// Length of a regular file, or nothing when it cannot be read.
std::optional<std::uint64_t> FileLength(const std::wstring& path);

// Creates one folder level; failures are ignored by callers.
bool MakeFolder(const std::wstring& path);

// Reads up to `max` bytes from the start of a file; nothing when it cannot be opened.
std::optional<std::string> ReadFileHead(const std::wstring& path, std::size_t max);

// A file opened for reading alone (other programs may read and write it
// meanwhile), read at any offset.
class FileReader {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // False when `path` is not a regular file that opens for reading.
  bool Open(const std::wstring& path);
  // Its length when it was opened.
  std::uint64_t Length() const { return m_length; }
  // Reads exactly n bytes at `offset`; false when that cannot be done.
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n);

 private:
  std::FILE* m_file = nullptr;
  std::uint64_t m_length = 0;
};

// Why an operation on a file failed, as the system's error tells it.
enum class FileFault {
  None,      // it did not fail
  InUse,     // another program holds the file open (sharing or lock violation,
             // access denied on a file that is not read-only)
  Folder,    // a folder stands where the file should be
  DiskFull,  // no space is left on the volume
  Other,     // anything else (no rights, a bad name, a device error)
};

// Writes `bytes` as the whole content of a file (created or truncated; a
// read-only attribute is cleared first).
FileFault WriteWholeFile(const std::wstring& path, const std::string& bytes);

// Deletes one file, never a folder. A missing file counts as deleted. A
// read-only file loses that attribute first; when it still cannot be
// deleted, the attribute is given back.
FileFault RemoveOneFile(const std::wstring& path);

// Renames a file; fails when a file or folder of the new name exists.
FileFault RenameOneFile(const std::wstring& from, const std::wstring& to);

// Clears the read-only attribute of a file; true when it had one and it is
// now cleared. (POSIX files have no such attribute: false.)
bool ClearReadOnly(const std::wstring& path);

// The kind of failure of the calling thread's last failed C run-time call
// on `path` (open, read, write, seek, size); to be asked right after it.
FileFault LastRuntimeFileFault(const std::wstring& path);

// The same for a failed write of `wanted` bytes. Some run-times report a
// write that found room for only part of it without a usable code (Wine's
// msvcrt after a short write); a volume with less free space than the
// write wanted is then a full disk.
FileFault LastWriteFault(const std::wstring& path, std::uint64_t wanted);

// Whether `path` itself (not what it names) is a link: on Windows a
// reparse point (a junction, a symbolic link, a mount point), natively a
// symbolic link. A trailing separator is ignored. False when there is
// nothing of that name.
bool IsLink(const std::wstring& path);

// Whether `path`, a path below the folder `root` (which ends in a
// separator), is reached through a link: the file itself or a folder
// between `root` and it is one. `root` itself is not asked (it may be the
// player's own folder); the walk ends at the first part that does not
// exist.
bool ReachedThroughLink(const std::wstring& root, const std::wstring& path);

// Free bytes (for the calling user) of the volume that holds the file
// `path`, asked of its folder; nothing when that cannot be asked.
std::optional<std::uint64_t> VolumeFreeBytes(const std::wstring& path);

// The free bytes (for the calling user, as VolumeFreeBytes) and the total
// bytes of the volume that holds the file `path`, asked of its folder in one
// query; nothing when that cannot be asked.
struct VolumeSpace {
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
};
std::optional<VolumeSpace> VolumeSpaceOf(const std::wstring& path);

}  // namespace cv
