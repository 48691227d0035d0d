// The HTTP client underneath the downloader: one request at a time, on a
// connection kept alive between requests to the same server.
//
// Windows builds use WinINet; native builds libcurl with the same behaviour
// (no cache, time-outs, de-chunked bodies, body bytes exactly as sent
// otherwise). Both speak http and https; an https server's certificate is
// always verified (trusted authority, host name, dates) and a failure is a
// failed request; nothing turns that off.
//
// Every request is the same kind: never answered from a cache nor stored in
// one, and without cookies (none sent, none kept). Game files and manifests
// are plain addresses that need no cookie, and the system's cookie store
// costs a request milliseconds under Wine (2.5 s against 0.5 s for 1,000
// HEAD requests).
//
// Neither follows a redirect by itself: Open follows them here, counted
// (at most kMaxRedirects per request) and never from https to http.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cv {

// The user agent every request names.
inline constexpr const char* kHttpUserAgent = "Cv_Download";

struct HttpTimeouts {
  std::uint32_t connectMs = 5000;   // a connection attempt gives up after this
  std::uint32_t receiveMs = 30000;  // a read (or send) without progress for this long fails
  // The whole of one request up to its answer's head (connection, sending,
  // the status line and headers; each redirect is a request of its own):
  // a server that answers byte by byte cannot hold a request longer.
  std::uint32_t requestMs = 60000;
  // The longest a Read waits before it returns what has arrived, or
  // kReadNothingYet: the caller answers a pause or a close within this.
  std::uint32_t readWaitMs = 1000;
  // Native builds only, for tests: a PEM file of the authorities https
  // servers are checked against instead of the system's. Empty (the
  // program's case): the system's. Windows always uses the system's store.
  std::string caFile;
};

enum class HttpHeader { ContentLength, ContentRange, ContentEncoding, Location, RetryAfter, Date };

// Redirects (301, 302, 303, 307, 308 with a Location) Open follows for one
// request; one more is a failed request.
inline constexpr int kMaxRedirects = 5;

// Read's results besides a byte count (> 0).
inline constexpr std::int64_t kReadEnd = 0;         // the body has ended (all of it arrived)
inline constexpr std::int64_t kReadFailed = -1;     // a network error, a time-out or a body cut short
inline constexpr std::int64_t kReadNothingYet = -2;  // no byte arrived within readWaitMs; ask again

enum class HeaderQuery { Present, Absent, Error };

enum class HttpVerb { Get, Head };

class IHttpTransport {
 public:
  virtual ~IHttpTransport();

  // Closes any open request and sends a new one to the URL's server (http or
  // https, ASCII URL used as it is, no re-encoding; https only with a
  // certificate that verifies, and never redirected to http) with
  // `extraHeaders` (complete "Name: value\r\n" lines, sent exactly as given).
  // A redirect is followed with the same verb and headers, at most
  // kMaxRedirects times. A connection left usable by the previous request to
  // the same server is used again. False when the URL does not parse, the
  // connection or request fails or takes longer than requestMs, or the
  // redirects go on too long or lead from https to http; nothing stays open
  // then.
  bool Open(HttpVerb verb, const std::string& url, const std::string& extraHeaders);
  bool OpenGet(const std::string& url, const std::string& extraHeaders) {
    return Open(HttpVerb::Get, url, extraHeaders);
  }

  // After an Open that failed: whether it failed on a redirect it would not
  // follow (one too many, to another scheme, from https to http), which
  // asking again brings back; false when the request itself failed.
  bool OpenFailedOnRedirect() const { return m_redirectRefused; }

  // The status code of the open request; false when there is none or it cannot be read.
  virtual bool StatusCode(std::uint32_t& status) = 0;

  // The text of a response header of the open request: its first value, or,
  // for Content-Encoding, every value the answer gives, joined by ", ".
  virtual HeaderQuery QueryHeader(HttpHeader header, std::string& value) = 0;

  // Reads body bytes into the buffer: waits until it is full, the body has
  // ended or readWaitMs have passed, whichever comes first, and returns the
  // bytes that have arrived (> 0), kReadEnd, kReadNothingYet (nothing
  // arrived within readWaitMs; the request stays open), or kReadFailed (a
  // network error, no byte for receiveMs, or a body that ended short of its
  // Content-Length or without its last chunk). Bytes received before an
  // error are returned first; the error follows on the next call.
  virtual std::int64_t Read(void* buffer, std::size_t size) = 0;

  // Ends the request. The rest of a body of up to kDrainLimit bytes is read
  // first, so that the connection stays usable for the next request; a longer
  // rest (a transfer that was stopped) closes the connection. Safe to call
  // when nothing is open.
  virtual void Close() = 0;

  // Closes the connection as well.
  virtual void Disconnect() = 0;

  // Makes now what the first request would otherwise have to make (a thread
  // of the transport's own, say), so that it costs that request nothing. No
  // connection is opened. Optional: a request makes whatever is missing.
  virtual void Prepare() {}

  static constexpr std::size_t kDrainLimit = 64 * 1024;

 protected:
  // Sends one request exactly as Open describes, without following a
  // redirect: a 3xx answer is an open request like any other.
  virtual bool OpenOne(HttpVerb verb, const std::string& url, const std::string& extraHeaders) = 0;

 private:
  bool m_redirectRefused = false;
};

// The address a Location value names, seen from `base` (an absolute http or
// https URL): an absolute URL as it is, "//host/..." with base's scheme,
// "/path" on base's server, anything else beside base's path. Empty when
// the value is empty or names another scheme.
std::string ResolveLocation(const std::string& base, const std::string& location);

// The platform's transport.
std::unique_ptr<IHttpTransport> MakeHttpTransport(const HttpTimeouts& timeouts = HttpTimeouts{});

}  // namespace cv
