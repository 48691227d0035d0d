/*
 * Maps Windows-form wide paths to std::filesystem paths and runs small file queries, reads and
 * writes on them. Every function here except PathExists on Windows goes through ToFsPath. Failures
 * come back as false or an empty optional, through error_code overloads, and not as exceptions.
 */
#include "platform/fs.h"

#include <fstream>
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
  std::string out;
  out.reserve(path.size());
  // Each wchar_t is taken as one code point: U+00E9 takes the two-byte branch as 0xC3 0xA9, and
  // U+4E2D the three-byte branch as 0xE4 0xB8 0xAD.
  for (wchar_t wc : path) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c == '\\') c = '/';
    // Surrogates and values above U+10FFFF have no UTF-8 form and become U+FFFD.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return std::filesystem::path(out);
#endif
}

bool PathExists(const std::wstring& path) {
  // An empty path counts as missing without a query.
  if (path.empty()) return false;
#ifdef _WIN32
  return _waccess(path.c_str(), 0) == 0;
#else
  std::error_code ec;
  return std::filesystem::exists(ToFsPath(path), ec);
#endif
}

std::optional<std::uint64_t> FileLength(const std::wstring& path) {
  std::error_code ec;
  auto p = ToFsPath(path);
  // A folder, a missing path or a failed query all give nothing.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  auto n = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

bool MakeFolder(const std::wstring& path) {
  std::error_code ec;
  // Also false when the folder already exists, since create_directory reports only a newly made
  // one.
  return std::filesystem::create_directory(ToFsPath(path), ec);
}

std::optional<std::string> ReadFileHead(const std::wstring& path, std::size_t max) {
  std::ifstream in(ToFsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(max, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(max));
  // Cut to what was read, so a shorter file gives all its bytes and max 0 gives an empty string.
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(ToFsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes first, so a failed final write shows in the state checked next.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace cv
