/*
 * Hashes a set of files one after another through one read buffer, allocated once, and keeps file
 * and byte counts for a progress line paced by ProgressPacer. Hash reads each file by one of two
 * paths, and both hand every chunk to the optional block map and to Tick.
 */
#include "tools/cvmanifest/file_hasher.h"

#include <new>

#include "patch/block_map.h"
#include "hash/md5.h"

namespace cv {

FileHasher::FileHasher(IToolOutput& out, std::uint64_t totalFiles, std::uint64_t totalBytes)
    : m_out(out),
      m_buffer(new (std::nothrow) unsigned char[kMd5ReadBufferSize]),
      m_start(ProgressPacer::Clock::now()),
      m_pacer(m_start),
      m_totalFiles(totalFiles),
      m_totalBytes(totalBytes) {}

std::optional<std::string> FileHasher::Hash(const std::wstring& path, std::optional<std::uint64_t> expectedSize,
                                            BlockMapBuilder* map) {
  if (!Ready()) return std::nullopt;
  std::uint64_t fed = 0;
  const auto onChunk = [&](std::size_t got) {
    if (map) map->Feed(m_buffer.get(), got);
    fed += got;
    m_bytes += got;
    Tick();
  };
  // A map with checkpoints takes the file's MD5 itself: the file is not hashed twice.
  const bool mapHashes = map != nullptr && map->HashesMd5();
  Md5Context ctx;
  const HashFileResult result = mapHashes ? ReadFileInPieces(path, m_buffer.get(), kMd5ReadBufferSize, onChunk)
                                          : HashFile(path, ctx, m_buffer.get(), kMd5ReadBufferSize, onChunk);
  if (result == HashFileResult::CannotOpen) return std::nullopt;
  ++m_files;
  Tick();
  // A file walked at 1000 bytes that now reads 1200 gives fed 1200, not 1000, so there is no
  // digest.
  if (result == HashFileResult::ReadError || (expectedSize && *expectedSize != fed)) return std::nullopt;
  return mapHashes ? map->Md5Text() : Md5FinalHex(ctx);
}

double FileHasher::seconds() const {
  return std::chrono::duration<double>(ProgressPacer::Clock::now() - m_start).count();
}

void FileHasher::Tick() {
  if (m_pacer.Due(ProgressPacer::Clock::now())) {
    m_out.Progress(ProgressText(m_files, m_totalFiles, m_bytes, m_totalBytes, seconds()));
  }
}

}  // namespace cv
