// File operations of native builds: the kind of a failure from errno.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace cv {

namespace {

bool IsFolder(const std::filesystem::path& p) {
  struct stat st;
  // stat follows links, so a link to a folder also counts as a folder.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Space errors come first, then a folder at the path wins over any other errno, and only then are
// the in-use codes matched.
FileFault FaultOfErrno(int e, const std::filesystem::path& p) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return FileFault::DiskFull;
    case EISDIR:
      return FileFault::Folder;
    default:
      break;
  }
  if (IsFolder(p)) return FileFault::Folder;
  switch (e) {
    case EWOULDBLOCK:  // a lock held by another process (flock)
    case ETXTBSY:
    case EBUSY:
      return FileFault::InUse;
    default:
      return FileFault::Other;
  }
}

}  // namespace

FileFault LastRuntimeFileFault(const std::wstring& path) { return FaultOfErrno(errno, ToFsPath(path)); }

// POSIX files have no read-only attribute, so WriteWholeFile never retries its open in native
// builds.
bool ClearReadOnly(const std::wstring&) { return false; }

bool IsLink(const std::wstring& path) {
  std::wstring p = path;
  while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  struct stat st;
  // lstat asks about the name itself, without following it; a path made only of separators is
  // stripped to nothing and gives false.
  return !p.empty() && ::lstat(ToFsPath(p).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::uint64_t> VolumeFreeBytes(const std::wstring& path) {
  std::filesystem::path folder = ToFsPath(path).parent_path();
  // A bare file name has no parent, so the current folder is asked.
  if (folder.empty()) folder = ".";
  struct statvfs v;
  if (::statvfs(folder.c_str(), &v) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, each of f_frsize bytes.
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

std::optional<VolumeSpace> VolumeSpaceOf(const std::wstring& path) {
  std::filesystem::path folder = ToFsPath(path).parent_path();
  if (folder.empty()) folder = ".";
  struct statvfs v;
  if (::statvfs(folder.c_str(), &v) != 0) return std::nullopt;
  return VolumeSpace{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize,
                     static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize};
}

FileFault RemoveOneFile(const std::wstring& path) {
  if (path.empty()) return FileFault::None;
  const std::filesystem::path p = ToFsPath(path);
  if (::unlink(p.c_str()) == 0) return FileFault::None;
  const int e = errno;
  // No such file, or a file where one of its folders should be: nothing to delete.
  if (e == ENOENT || e == ENOTDIR) return FileFault::None;
  return FaultOfErrno(e, p);
}

FileFault RenameOneFile(const std::wstring& from, const std::wstring& to) {
  const std::filesystem::path f = ToFsPath(from);
  const std::filesystem::path t = ToFsPath(to);
  struct stat st;
  // lstat sees any entry of the new name, even a dangling link, since rename would otherwise
  // replace it.
  if (::lstat(t.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? FileFault::Folder : FileFault::Other;
  if (::rename(f.c_str(), t.c_str()) == 0) return FileFault::None;
  // The fault is judged at the target path.
  return FaultOfErrno(errno, t);
}

}  // namespace cv
