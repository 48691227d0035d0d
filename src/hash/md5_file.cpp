// MD5 of whole files, read in pieces into the caller's buffer (or one of
// Md5File's own).

#include "hash/md5.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "platform/fs.h"

namespace cv {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::FILE* OpenForReading(const std::filesystem::path& p) {
#ifdef _WIN32
  return _wfopen(p.c_str(), L"rb");
#else
  return std::fopen(p.c_str(), "rb");
#endif
}

}  // namespace

HashFileResult HashFile(const std::wstring& path, Md5Context& ctx, unsigned char* buffer, std::size_t bufferSize,
                        const std::function<void(std::size_t)>& onChunk) {
  Md5Init(ctx);
  return ReadFileInPieces(path, buffer, bufferSize, [&](std::size_t got) {
    Md5Update(ctx, buffer, got);
    if (onChunk) onChunk(got);
  });
}

HashFileResult ReadFileInPieces(const std::wstring& path, unsigned char* buffer, std::size_t bufferSize,
                                const std::function<void(std::size_t)>& onChunk) {
  if (buffer == nullptr || bufferSize == 0) return HashFileResult::CannotOpen;
  try {
    const std::filesystem::path fsPath = ToFsPath(path);
    std::error_code ec;
    // A folder opens for reading on some systems; it is not a file to digest.
    if (std::filesystem::is_directory(fsPath, ec)) return HashFileResult::CannotOpen;
    std::unique_ptr<std::FILE, FileCloser> file(OpenForReading(fsPath));
    if (!file) return HashFileResult::CannotOpen;
    // Reads go straight into the caller's buffer; the stream's own one would add a copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    for (;;) {
      const std::size_t got = std::fread(buffer, 1, bufferSize, file.get());
      if (got != 0 && onChunk) onChunk(got);
      // A short count means the end of the file or a read error; either ends it.
      if (got < bufferSize) break;
    }
    return std::ferror(file.get()) != 0 ? HashFileResult::ReadError : HashFileResult::Done;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // Path conversion can throw for names the system cannot express.
    return HashFileResult::CannotOpen;
  }
}

int Md5File(const std::wstring& path, Md5Context& ctx, unsigned char* digest) {
  if (digest == nullptr) return -1;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kMd5ReadBufferSize]);
  if (!buffer) return -1;
  try {
    if (HashFile(path, ctx, buffer.get(), kMd5ReadBufferSize) == HashFileResult::CannotOpen) return -1;
  } catch (...) {
    return -1;
  }
  Md5Final(ctx, digest);
  return 0;
}

}  // namespace cv
