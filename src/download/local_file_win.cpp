// The transfer's file through the C run-time's descriptors, opened without
// sharing: no other program reads or writes it while a transfer holds it.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "download/local_file.h"

namespace cv {

bool LocalFile::OpenExclusive() {
  const std::filesystem::path p = ToFsPath(m_path);
  m_fd = _wsopen(p.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _SH_DENYRW, _S_IREAD | _S_IWRITE);
  return m_fd >= 0;
}

void LocalFile::CloseDescriptor() { _close(m_fd); }

std::int64_t LocalFile::SeekTo(std::int64_t offset, Origin origin) {
  return _lseeki64(m_fd, offset, origin == Origin::End ? SEEK_END : SEEK_SET);
}

bool LocalFile::TruncateToZero() { return _chsize(m_fd, 0) == 0; }

std::int64_t LocalFile::WriteSome(const char* data, std::size_t n) {
  return _write(m_fd, data, static_cast<unsigned>(n));
}

std::int64_t LocalFile::ReadSome(char* data, std::size_t n) { return _read(m_fd, data, static_cast<unsigned>(n)); }

}  // namespace cv
