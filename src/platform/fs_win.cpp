// File operations on Windows: the kind of a failure from the system's own
// error code, and the read-only attribute that a copy from a disc leaves.
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"

namespace cv {

namespace {

constexpr DWORD kNoAttributes = INVALID_FILE_ATTRIBUTES;

FileFault FaultOfSystemError(DWORD code, const std::wstring& path) {
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return FileFault::DiskFull;
  // A folder in the file's place answers most operations with "access
  // denied" (or "already exists" to a rename), so it is looked for first.
  const DWORD attrs = path.empty() ? kNoAttributes : ::GetFileAttributesW(path.c_str());
  if (attrs != kNoAttributes && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileFault::Folder;
  switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return FileFault::InUse;
    case ERROR_ACCESS_DENIED:
      // Denied on a read-only file: the attribute, not another program.
      return attrs != kNoAttributes && (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? FileFault::Other
                                                                                : FileFault::InUse;
    default:
      return FileFault::Other;
  }
}

// The attributes of a file (not a folder) that carries the read-only
// attribute; nothing otherwise.
bool ReadOnlyFile(const std::wstring& path, DWORD& attrs) {
  attrs = ::GetFileAttributesW(path.c_str());
  return attrs != kNoAttributes && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

// `attrs` without the read-only bit, in the form SetFileAttributesW takes.
DWORD WithoutReadOnly(DWORD attrs) {
  const DWORD cleared = attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  return cleared == 0 ? FILE_ATTRIBUTE_NORMAL : cleared;
}

}  // namespace

FileFault LastRuntimeFileFault(const std::wstring& path) {
  // errno first: the run-time sets _doserrno (the system's code) only on
  // some paths (a failed write may set ENOSPC alone), and never clears it,
  // so a _doserrno that does not fit errno is left over from an earlier call.
  const int e = errno;
  const unsigned long code = _doserrno;
  if (e == ENOSPC) return FileFault::DiskFull;
  if (e == EACCES || e == EBADF) {
    const bool fits = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    return FaultOfSystemError(fits ? static_cast<DWORD>(code) : ERROR_ACCESS_DENIED, path);
  }
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return FileFault::DiskFull;
  return FaultOfSystemError(ERROR_GEN_FAILURE, path);
}

bool IsLink(const std::wstring& path) {
  std::wstring p = path;
  while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  if (p.empty()) return false;
  // The attributes of the name itself: a reparse point is not followed.
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != kNoAttributes && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<std::uint64_t> VolumeFreeBytes(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".\\") : path.substr(0, slash + 1);
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &freeToCaller, &total, &totalFree)) return std::nullopt;
  return freeToCaller.QuadPart;
}

std::optional<VolumeSpace> VolumeSpaceOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".\\") : path.substr(0, slash + 1);
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &freeToCaller, &total, &totalFree)) return std::nullopt;
  // `total` is what the calling user may fill (the quota, where one is set).
  return VolumeSpace{freeToCaller.QuadPart, total.QuadPart};
}

bool ClearReadOnly(const std::wstring& path) {
  DWORD attrs = 0;
  if (path.empty() || !ReadOnlyFile(path, attrs)) return false;
  return ::SetFileAttributesW(path.c_str(), WithoutReadOnly(attrs)) != FALSE;
}

FileFault RemoveOneFile(const std::wstring& path) {
  if (path.empty()) return FileFault::None;
  if (::DeleteFileW(path.c_str())) return FileFault::None;
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileFault::None;
  DWORD attrs = 0;
  if (code == ERROR_ACCESS_DENIED && ReadOnlyFile(path, attrs) &&
      ::SetFileAttributesW(path.c_str(), WithoutReadOnly(attrs))) {
    if (::DeleteFileW(path.c_str())) return FileFault::None;
    const FileFault fault = FaultOfSystemError(::GetLastError(), path);
    // Still there (held open): it keeps the attribute it had.
    ::SetFileAttributesW(path.c_str(), attrs);
    return fault;
  }
  return FaultOfSystemError(code, path);
}

FileFault RenameOneFile(const std::wstring& from, const std::wstring& to) {
  if (::MoveFileW(from.c_str(), to.c_str())) return FileFault::None;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
    const DWORD attrs = ::GetFileAttributesW(to.c_str());
    return attrs != kNoAttributes && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileFault::Folder : FileFault::Other;
  }
  return FaultOfSystemError(code, from);
}

}  // namespace cv
