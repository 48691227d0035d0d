#include "download/manifest_fetch.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "download/http_transport.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"

namespace cv {
namespace {

// Transfers the body; false on any failure (the transport reports a body
// cut short as one) or once the deadline has passed, the file then being
// incomplete.
bool CopyBody(IHttpTransport& transport, const std::wstring& path, std::chrono::steady_clock::time_point deadline) {
  std::ofstream out(ToFsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const std::int64_t n = transport.Read(buf.data(), buf.size());
    if (n == kReadEnd) break;
    if (n == kReadNothingYet) continue;
    if (n < 0) return false;
    total += static_cast<std::uint64_t>(n);
    if (total > kManifestMaxBytes) return false;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    if (!out) return false;
  }
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

std::string ManifestUrlText(const std::wstring& url) {
  std::string out;
  AppendUrlEscaped(out, WideToUtf8(url));
  return out;
}

bool FetchManifest(IHttpTransport& transport, const std::wstring& url, const std::wstring& path,
                   std::uint32_t deadlineMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  bool ok = false;
  if (transport.OpenGet(ManifestUrlText(url), "")) {
    std::uint32_t status = 0;
    ok = transport.StatusCode(status) && status == 200 && CopyBody(transport, path, deadline);
    transport.Close();
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(ToFsPath(path), ec);
  }
  return ok;
}

}  // namespace cv
