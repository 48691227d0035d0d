#include "download/local_file.h"

#include <cstdint>

namespace cv {

bool LocalFile::Open(const std::wstring& path) {
  m_path = path;
  if (path.empty()) return Failed(FileFault::Other);
  if (OpenExclusive()) return true;
  // A read-only partial file (copied from a disc with the game) is ours
  // to write: the attribute goes, then the file opens.
  if (ClearReadOnly(m_path) && OpenExclusive()) return true;
  return FailedHere();
}

void LocalFile::Close() {
  if (m_fd < 0) return;
  CloseDescriptor();
  m_fd = -1;
}

bool LocalFile::Length(std::uint64_t& length) {
  const std::int64_t end = SeekTo(0, Origin::End);
  if (end < 0) return FailedHere();
  length = static_cast<std::uint64_t>(end);
  return true;
}

bool LocalFile::SeekToEnd() { return SeekTo(0, Origin::End) >= 0 || FailedHere(); }
bool LocalFile::Seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Failed(FileFault::Other);
  return SeekTo(static_cast<std::int64_t>(offset), Origin::Start) >= 0 || FailedHere();
}
bool LocalFile::Rewind() { return SeekTo(0, Origin::Start) == 0 || FailedHere(); }

bool LocalFile::Truncate() {
  if (!Rewind()) return false;
  return TruncateToZero() || FailedHere();
}

bool LocalFile::WriteAll(const char* data, std::size_t n) {
  while (n > 0) {
    const std::int64_t w = WriteSome(data, n);
    if (w < 0) return Failed(LastWriteFault(m_path, n));
    // Nothing written without an error: no room left.
    if (w == 0) return Failed(FileFault::DiskFull);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::int64_t LocalFile::Read(char* data, std::size_t n) {
  const std::int64_t r = ReadSome(data, n);
  if (r < 0) FailedHere();
  return r;
}

}  // namespace cv
