// The transfer's file as a POSIX descriptor, held under an exclusive lock:
// a second transfer (in this process or another) cannot open it meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "download/local_file.h"

namespace cv {

bool LocalFile::OpenExclusive() {
  const std::filesystem::path p = ToFsPath(m_path);
  m_fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another process holds the file: the lock's error, not the close's.
    const int e = errno;
    Close();
    errno = e;
  }
  return m_fd >= 0;
}

void LocalFile::CloseDescriptor() { ::close(m_fd); }

std::int64_t LocalFile::SeekTo(std::int64_t offset, Origin origin) {
  static_assert(sizeof(off_t) == 8, "64-bit file offsets required");
  return ::lseek(m_fd, static_cast<off_t>(offset), origin == Origin::End ? SEEK_END : SEEK_SET);
}

bool LocalFile::TruncateToZero() { return ::ftruncate(m_fd, 0) == 0; }

std::int64_t LocalFile::WriteSome(const char* data, std::size_t n) {
  ssize_t w;
  do {
    w = ::write(m_fd, data, n);
  } while (w < 0 && errno == EINTR);
  return w;
}

std::int64_t LocalFile::ReadSome(char* data, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(m_fd, data, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace cv
