// The local file of one transfer: opened for reading and writing, created
// when absent, never truncated on open, and held exclusively while open
// (Windows: no sharing; POSIX: an exclusive lock). Lengths and offsets are
// 64-bit. Each failing operation keeps the kind of its failure (Fault) from
// the system's error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs.h"

namespace cv {

class LocalFile {
 public:
  LocalFile() = default;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;
  ~LocalFile() { Close(); }

  bool Open(const std::wstring& path);
  void Close();

  // Why the last failed operation failed (FileFault::Other when none failed).
  FileFault Fault() const { return m_fault; }

  bool Length(std::uint64_t& length);
  bool SeekToEnd();
  bool Rewind();
  // Moves the position to `offset` (past the end is allowed: a write there
  // leaves the bytes between unwritten).
  bool Seek(std::uint64_t offset);
  // Empties the file, leaving the position at its start.
  bool Truncate();
  bool WriteAll(const char* data, std::size_t n);
  // Reads up to n bytes at the current position: bytes read, 0 at the end, < 0 on error.
  std::int64_t Read(char* data, std::size_t n);

 private:
  enum class Origin { Start, End };

  // The platform's part, each a single run-time call (retried when a signal
  // interrupted it) that leaves the system's error for FailedHere.
  bool OpenExclusive();
  void CloseDescriptor();
  std::int64_t SeekTo(std::int64_t offset, Origin origin);
  bool TruncateToZero();
  std::int64_t WriteSome(const char* data, std::size_t n);
  std::int64_t ReadSome(char* data, std::size_t n);

  bool Failed(FileFault fault) {
    m_fault = fault;
    return false;
  }
  // The failure of the run-time call just made.
  bool FailedHere() { return Failed(LastRuntimeFileFault(m_path)); }

  int m_fd = -1;
  std::wstring m_path;
  FileFault m_fault = FileFault::Other;
};

}  // namespace cv
