// Hashes the files of a set one after the other with one read buffer and
// writes a progress line at most every half second. A file's block map is
// made from the same reads when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

class BlockMapBuilder;

class FileHasher {
 public:
  // `totalFiles` and `totalBytes`: what the progress line counts towards.
  FileHasher(IToolOutput& out, std::uint64_t totalFiles, std::uint64_t totalBytes);

  // False when the read buffer could not be allocated; then nothing hashes.
  bool Ready() const { return m_buffer != nullptr; }

  // The digest text of the whole file at `path` (a Windows-form wide path);
  // nothing when it cannot be opened, a read fails, or `expectedSize` (the
  // size found when the folder was walked) is given and the file has grown or
  // shrunk since then. A file that was opened counts as hashed. Every byte
  // read is also fed to `map` when one is given.
  std::optional<std::string> Hash(const std::wstring& path, std::optional<std::uint64_t> expectedSize,
                                  BlockMapBuilder* map = nullptr);

  // Counts a file that is not read (it is missing) as done.
  void CountSkipped() { ++m_files; }

  std::uint64_t bytes() const { return m_bytes; }
  double seconds() const;

 private:
  void Tick();

  IToolOutput& m_out;
  std::unique_ptr<unsigned char[]> m_buffer;
  ProgressPacer::Clock::time_point m_start;
  ProgressPacer m_pacer;
  std::uint64_t m_totalFiles;
  std::uint64_t m_totalBytes;
  std::uint64_t m_files = 0;
  std::uint64_t m_bytes = 0;
};

}  // namespace cv
