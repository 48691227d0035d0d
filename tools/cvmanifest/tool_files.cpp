/*
 * Writes outputs as "<target>.tmp" and then renames that over the target. This happens in one
 * step, or split so a caller can write several temporaries before committing any. Also reads whole
 * regular files.
 */
#include "tools/cvmanifest/tool_files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "tools/cvmanifest/game_paths.h"
#include "tools/cvmanifest/tool_output.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

fs::path TemporaryOf(const fs::path& target) {
  fs::path temp = target;
  temp += ".tmp";
  return temp;
}

}  // namespace

bool WriteTemporary(const fs::path& target, const std::string& bytes, std::wstring& error) {
  const fs::path temp = TemporaryOf(target);
  // trunc overwrites a stale temporary left from an earlier run, and testing f after close also
  // catches a failed flush.
  std::ofstream f(temp, std::ios::binary | std::ios::trunc);
  if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (f) f.close();
  if (!f) {
    std::error_code ec;
    fs::remove(temp, ec);
    error = L"cannot write " + Quoted(DisplayName(temp));
    return false;
  }
  return true;
}

bool CommitTemporary(const fs::path& target, std::wstring& error) {
  const fs::path temp = TemporaryOf(target);
  std::error_code ec;
  // rename replaces an existing target; on failure the same ec is reused for the cleanup, whose
  // own result is ignored.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    error = L"cannot replace " + Quoted(DisplayName(target));
    return false;
  }
  return true;
}

void RemoveTemporary(const fs::path& target) {
  std::error_code ec;
  fs::remove(TemporaryOf(target), ec);
}

bool WriteFileAtomically(const fs::path& target, const std::string& bytes, std::wstring& error) {
  return WriteTemporary(target, bytes, error) && CommitTemporary(target, error);
}

std::optional<std::string> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets eof and fail, so only bad marks a read that broke off.
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace cv
