/*
 * Takes size, modification time and status-change time from one stat call, which follows links,
 * converting both times to nanoseconds: 2 s and 5 ns give 2000000005.
 */
#include <sys/stat.h>

#include "platform/fs.h"

namespace cv {

std::optional<FileStamp> StampOf(const std::wstring& path) {
  struct stat st;
  if (path.empty() || ::stat(ToFsPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.writeTime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.changeTime = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

}  // namespace cv
