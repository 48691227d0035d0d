/*
 * Downloads a manifest to a file. FetchManifest turns the wide URL into an ASCII string of
 * percent-escaped UTF-8 with ManifestUrlText, then sends a GET through the given transport. It
 * accepts only a 200 answer whose body CopyBody writes in full within kManifestMaxBytes. The
 * request is closed before returning, and on any failure the target file is removed, so a caller
 * finds either a complete body or no file.
 */
#include "download/manifest_fetch.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "download/http_transport.h"
#include "platform/fs.h"

namespace cv {
namespace {

// Bytes 0x21 to 0x7E pass unchanged, '%' included, so escapes already in the URL stay as written.
// Space, control bytes, 0x7F and every byte of 0x80 and above become %XX in uppercase hex, e.g.
// 0xC3 gives "%C3".
void AppendEscaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (b > 0x20 && b < 0x7F) {
    out.push_back(static_cast<char>(b));
  } else {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

// Transfers the body; false on any failure, the file then being incomplete.
bool CopyBody(IHttpTransport& transport, const std::wstring& path) {
  std::ofstream out(ToFsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    const std::int64_t n = transport.Read(buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return false;
    total += static_cast<std::uint64_t>(n);
    // The limit is checked before the write, so a body that passes kManifestMaxBytes stops with
    // only the earlier chunks on disk.
    if (total > kManifestMaxBytes) return false;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    if (!out) return false;
  }
  // Closing flushes the stream; a failed flush shows in the stream state that is returned.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

std::string ManifestUrlText(const std::wstring& url) {
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(url[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      c &= 0xFFFFu;
      // A high surrogate followed by a low one is combined and the low unit skipped, e.g. 0xD83D
      // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (c >= 0xD800u && c <= 0xDBFFu && i + 1 < url.size()) {
        const std::uint32_t low = static_cast<std::uint32_t>(url[i + 1]) & 0xFFFFu;
        if (low >= 0xDC00u && low <= 0xDFFFu) {
          c = 0x10000u + ((c - 0xD800u) << 10) + (low - 0xDC00u);
          ++i;
        }
      }
    }
    // Unpaired surrogates and values beyond Unicode become U+FFFD, so the encoder below writes
    // UTF-8 of one to four bytes; e.g. U+00E9 becomes 0xC3 0xA9, written as "%C3%A9".
    if ((c >= 0xD800u && c <= 0xDFFFu) || c > 0x10FFFFu) c = 0xFFFDu;
    if (c < 0x80) {
      AppendEscaped(out, static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      AppendEscaped(out, static_cast<unsigned char>(0xC0 | (c >> 6)));
      AppendEscaped(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      AppendEscaped(out, static_cast<unsigned char>(0xE0 | (c >> 12)));
      AppendEscaped(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      AppendEscaped(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
      AppendEscaped(out, static_cast<unsigned char>(0xF0 | (c >> 18)));
      AppendEscaped(out, static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
      AppendEscaped(out, static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      AppendEscaped(out, static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool FetchManifest(IHttpTransport& transport, const std::wstring& url, const std::wstring& path) {
  bool ok = false;
  if (transport.OpenGet(ManifestUrlText(url), "", kDownloadRequestFlags)) {
    std::uint32_t status = 0;
    ok = transport.StatusCode(status) && status == 200 && CopyBody(transport, path);
    transport.Close();
  }
  // Also reached when the request cannot be opened, so an existing file at path is deleted then
  // too; errors from the removal are ignored.
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(ToFsPath(path), ec);
  }
  return ok;
}

}  // namespace cv
