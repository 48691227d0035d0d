// The HTTP client underneath the downloader: one request at a time, on a
// connection kept alive between requests to the same server.
//
// Windows builds use WinINet; native builds libcurl with the same behaviour
// (no cache, time-outs, de-chunked bodies, body bytes exactly as sent
// otherwise). Both speak http and https; an https server's certificate is
// always verified (trusted authority, host name, dates) and a failure is a
// failed request; nothing turns that off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cv {

// Request flags, with WinINet's bit values.
inline constexpr std::uint32_t kHttpFlagReload = 0x80000000u;          // never answer from a cache
inline constexpr std::uint32_t kHttpFlagNoCacheWrite = 0x04000000u;    // never store in a cache
inline constexpr std::uint32_t kHttpFlagTransferBinary = 0x00000002u;  // no effect on HTTP
inline constexpr std::uint32_t kHttpFlagNoCookies = 0x00080000u;       // neither send nor store cookies
// What every request of the downloader carries. Game files and manifests are
// plain addresses that need no cookie, and the system's cookie store costs a
// request milliseconds under Wine (2.5 s against 0.5 s for 1,000 HEAD requests).
inline constexpr std::uint32_t kDownloadRequestFlags =
    kHttpFlagReload | kHttpFlagNoCacheWrite | kHttpFlagTransferBinary | kHttpFlagNoCookies;

// The user agent every request names.
inline constexpr const char* kHttpUserAgent = "Cv_Download";

struct HttpTimeouts {
  std::uint32_t connectMs = 5000;   // a connection attempt gives up after this
  std::uint32_t receiveMs = 30000;  // a read (or send) without progress for this long fails
  // Native builds only, for tests: a PEM file of the authorities https
  // servers are checked against instead of the system's. Empty (the
  // program's case): the system's. Windows always uses the system's store.
  std::string caFile;
};

enum class HttpHeader { ContentLength, ContentRange, ContentEncoding };

enum class HeaderQuery { Present, Absent, Error };

enum class HttpVerb { Get, Head };

class IHttpTransport {
 public:
  virtual ~IHttpTransport();

  // Closes any open request and sends a new one to the URL's server (http or
  // https, ASCII URL used as it is, no re-encoding; https only with a
  // certificate that verifies, and never redirected to http) with
  // `extraHeaders` (complete "Name: value\r\n" lines, sent exactly as given).
  // A connection left usable by the previous request to the same server is
  // used again. False when the URL does not parse or the connection or
  // request fails; nothing stays open then.
  virtual bool Open(HttpVerb verb, const std::string& url, const std::string& extraHeaders,
                    std::uint32_t flags) = 0;
  bool OpenGet(const std::string& url, const std::string& extraHeaders, std::uint32_t flags) {
    return Open(HttpVerb::Get, url, extraHeaders, flags);
  }

  // The status code of the open request; false when there is none or it cannot be read.
  virtual bool StatusCode(std::uint32_t& status) = 0;

  // The text of a response header of the open request: its first value, or,
  // for Content-Encoding, every value the answer gives, joined by ", ".
  virtual HeaderQuery QueryHeader(HttpHeader header, std::string& value) = 0;

  // Reads body bytes into the buffer, blocking until it is full or the body
  // has ended: > 0 bytes read, 0 at the end of the body, < 0 on a network
  // error or when no data came within the receive time-out. Bytes received
  // before an error are returned first; the error follows on the next call.
  virtual std::int64_t Read(void* buffer, std::size_t size) = 0;

  // Ends the request. The rest of a body of up to kDrainLimit bytes is read
  // first, so that the connection stays usable for the next request; a longer
  // rest (a transfer that was stopped) closes the connection. Safe to call
  // when nothing is open.
  virtual void Close() = 0;

  // Closes the connection as well.
  virtual void Disconnect() = 0;

  static constexpr std::size_t kDrainLimit = 64 * 1024;
};

// The platform's transport.
std::unique_ptr<IHttpTransport> MakeHttpTransport(const HttpTimeouts& timeouts = HttpTimeouts{});

}  // namespace cv
