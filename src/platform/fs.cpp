/*
 * Portable file helpers built on std::filesystem and C run-time streams. ToFsPath turns each
 * Windows-form wide path into the native path that every other function here opens or queries, so
 * it always comes before any stat, open or size query. FileReader keeps one read-only stream and
 * the length measured at Open. ReadAt checks each request against that length before a 64-bit
 * seek. WriteWholeFile writes through a stream, retrying once after clearing a read-only
 * attribute, and names each failure through LastRuntimeFileFault, or through the volume's free
 * space when a short write leaves no usable code.
 */
#include "platform/fs.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/text_encoding.h"
#ifdef _WIN32
#include <io.h>
#endif
#include <system_error>

namespace cv {

std::filesystem::path ToFsPath(const std::wstring& path) {
#ifdef _WIN32
  return std::filesystem::path(path);
#else
  // UTF-8 bytes, whatever the process's locale (the C locale cannot convert
  // Chinese names); a backslash separates folders.
  std::wstring slashed = path;
  for (wchar_t& c : slashed) {
    if (c == L'\\') c = L'/';
  }
  const std::string out = WideToUtf8(slashed);
  return std::filesystem::path(out);
#endif
}

bool PathExists(const std::wstring& path) {
  if (path.empty()) return false;
#ifdef _WIN32
  // Mode 0 asks only whether the name exists, not for any right to it.
  return _waccess(path.c_str(), 0) == 0;
#else
  std::error_code ec;
  return std::filesystem::exists(ToFsPath(path), ec);
#endif
}

std::optional<std::uint64_t> FileLength(const std::wstring& path) {
  std::error_code ec;
  auto p = ToFsPath(path);
  // A folder or a missing name gives nothing here, before file_size is asked.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool MakeFolder(const std::wstring& path) {
  std::error_code ec;
  // False both when the folder already exists and on any error, which the error code swallows.
  return std::filesystem::create_directory(ToFsPath(path), ec);
}

std::optional<std::string> ReadFileHead(const std::wstring& path, std::size_t max) {
  std::ifstream in(ToFsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  // Read in pieces: `max` may be far larger than the file.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string buf;
  // Ends at `max` bytes or once the stream fails at end of file; gcount trims the last piece to
  // what was read. Example: max 100000 and a 70000-byte file: 65536 bytes are read, then 34464 are
  // asked and 4464 come, so buf ends at 70000.
  while (buf.size() < max && in) {
    const std::size_t at = buf.size();
    buf.resize(at + std::min(kPiece, max - at));
    in.read(buf.data() + at, static_cast<std::streamsize>(buf.size() - at));
    buf.resize(at + static_cast<std::size_t>(in.gcount()));
  }
  return buf;
}

namespace {

// 64-bit positioning of a C run-time stream.
bool SeekStream(std::FILE* f, std::uint64_t offset, int origin) {
  // A larger offset would turn negative when cast to the signed seek type.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
#ifdef _WIN32
  return ::_fseeki64(f, static_cast<__int64>(offset), origin) == 0;
#else
  return ::fseeko(f, static_cast<off_t>(offset), origin) == 0;
#endif
}

std::optional<std::uint64_t> StreamPosition(std::FILE* f) {
#ifdef _WIN32
  const __int64 at = ::_ftelli64(f);
#else
  const off_t at = ::ftello(f);
#endif
  // The tell calls return -1 on failure.
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

}  // namespace

FileReader::~FileReader() {
  if (m_file != nullptr) std::fclose(m_file);
}

bool FileReader::Open(const std::wstring& path) {
  // Open may be called again: the earlier file is closed first.
  if (m_file != nullptr) {
    std::fclose(m_file);
    m_file = nullptr;
  }
  std::error_code ec;
  const std::filesystem::path p = ToFsPath(path);
  if (!std::filesystem::is_regular_file(p, ec)) return false;
#ifdef _WIN32
  m_file = ::_wfopen(p.c_str(), L"rb");
#else
  m_file = std::fopen(p.c_str(), "rb");
#endif
  if (m_file == nullptr) return false;
  std::optional<std::uint64_t> end;
  // The length is fixed here by seeking to the end, so later growth of the file is not seen. On
  // failure m_file is null, so ReadAt refuses every request.
  if (SeekStream(m_file, 0, SEEK_END)) end = StreamPosition(m_file);
  if (!end) {
    std::fclose(m_file);
    m_file = nullptr;
    return false;
  }
  m_length = *end;
  return true;
}

bool FileReader::ReadAt(std::uint64_t offset, void* data, std::size_t n) {
  // Written as a subtraction so offset + n cannot wrap; offset <= m_length keeps it from going
  // below zero. Example: length 100, offset 90, n 20: 20 > 10, refused.
  if (m_file == nullptr || offset > m_length || n > m_length - offset) return false;
  // A zero-byte read succeeds without seeking, even at offset == length.
  if (n == 0) return true;
  if (!SeekStream(m_file, offset, SEEK_SET)) return false;
  return std::fread(data, 1, n, m_file) == n;
}

namespace {

std::FILE* OpenForWriting(const std::filesystem::path& p) {
#ifdef _WIN32
  return ::_wfopen(p.c_str(), L"wb");
#else
  return std::fopen(p.c_str(), "wb");
#endif
}

}  // namespace

FileFault LastWriteFault(const std::wstring& path, std::uint64_t wanted) {
  const FileFault fault = LastRuntimeFileFault(path);
  if (fault != FileFault::Other) return fault;
  const std::optional<std::uint64_t> free = VolumeFreeBytes(path);
  // Example: wanted 4096 and 1000 bytes free gives DiskFull; when free space cannot be asked, the
  // Other fault stands.
  return free && *free < wanted ? FileFault::DiskFull : fault;
}

bool ReachedThroughLink(const std::wstring& root, const std::wstring& path) {
  // Only paths below `root` are walked; any other is not the program's to touch.
  if (path.compare(0, root.size(), root) != 0) return true;
  // Each separator ends a part, and each prefix from `root` to that part is asked. Example: root
  // L"C:\\g\\" and path L"C:\\g\\a\\b.dat" ask L"C:\\g\\a", then the whole path; a doubled
  // separator gives an empty part, which is skipped.
  for (std::size_t at = root.size(); at < path.size();) {
    std::size_t end = path.find_first_of(L"\\/", at);
    if (end == std::wstring::npos) end = path.size();
    if (end > at) {
      const std::wstring part = path.substr(0, end);
      if (IsLink(part)) return true;
      // Nothing below a missing part exists, so nothing there can be a link.
      if (!PathExists(part)) return false;
    }
    at = end + 1;
  }
  return false;
}

FileFault WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  if (path.empty()) return FileFault::Other;
  const std::filesystem::path p = ToFsPath(path);
  std::FILE* f = OpenForWriting(p);
  // Retried once, and only when a read-only attribute was actually cleared.
  if (f == nullptr && ClearReadOnly(path)) f = OpenForWriting(p);
  // Asked right after the failed open, while errno still describes it.
  if (f == nullptr) return LastRuntimeFileFault(path);
  FileFault fault = FileFault::None;
  // Empty content skips the write and leaves an empty, truncated file.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fault = LastWriteFault(path, bytes.size());
  }
  // Buffered bytes reach the disk here: a full disk may show only now.
  if (std::fclose(f) != 0 && fault == FileFault::None) fault = LastWriteFault(path, bytes.size());
  return fault;
}

}  // namespace cv
