// Native HTTP transport: a small HTTP/1.1 client over POSIX sockets with the
// behaviour the downloader relies on from WinINet: one connection per
// request, connect and receive time-outs, chunked bodies decoded, every other
// body byte passed on as sent.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "download/http_transport.h"

namespace cv {
namespace {

// Limit for a buffered unfinished line and for the summed lines of one response head, CRLFs
// counted.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Pieces of an http URL as ParseHttpUrl splits them: host goes to getaddrinfo, hostHeader is the
// authority as written (brackets and port kept) for the Host line, port is decimal text, object is
// the request target.
struct ParsedUrl {
  std::string host;     // without brackets
  std::string hostHeader;
  std::string port;
  std::string object;   // path and query
};

std::optional<ParsedUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  url.remove_prefix(scheme.size());
  const std::size_t pathAt = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, pathAt);
  std::string_view rest = pathAt == std::string_view::npos ? std::string_view() : url.substr(pathAt);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  ParsedUrl u;
  u.hostHeader = std::string(authority);
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    // The last colon separates the port, so "h:81" gives host "h" and port "81"; without a colon
    // the whole authority is the host.
    const std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  if (portText.empty()) {
    u.port = "80";
  } else {
    unsigned long port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so a long run of digits is rejected before it can overflow.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    // Leading zeros vanish here: "0080" reaches getaddrinfo as "80".
    u.port = std::to_string(port);
  }
  u.object = rest.empty() ? std::string("/") : std::string(rest);
  if (u.object.front() == '?') u.object.insert(u.object.begin(), '/');
  return u;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// Strips spaces and tabs at both ends and a trailing CR, for header names and values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// OpenGet connects, sends the request and parses the head. Read then decodes the body in the mode
// the head chose, taking first the bytes that arrived along with the head. Close drops the socket
// and every per-request field.
class SocketTransport final : public IHttpTransport {
 public:
  explicit SocketTransport(const HttpTimeouts& t) : m_timeouts(t) {}
  ~SocketTransport() override { Close(); }

  // The request ends with "Connection: close", so the server ends the connection after the answer,
  // which lets a body without a length run until close. extraHeaders must already end in CRLF, as
  // they are pasted in front of that line. Any failure closes again, so nothing stays open.
  bool OpenGet(const std::string& url, const std::string& extraHeaders, std::uint32_t /*flags*/) override {
    // Nothing is cached here, so the cache flags need no action.
    Close();
    const auto u = ParseHttpUrl(url);
    if (!u || !Connect(*u)) {
      Close();
      return false;
    }
    std::string req = "GET " + u->object + " HTTP/1.1\r\nHost: " + u->hostHeader +
                      "\r\nUser-Agent: " + kHttpUserAgent + "\r\n" + extraHeaders +
                      "Connection: close\r\n\r\n";
    if (!SendAll(req.data(), req.size()) || !ReadResponseHead()) {
      Close();
      return false;
    }
    return true;
  }

  bool StatusCode(std::uint32_t& status) override {
    // m_status stays 0 until a final response head has been parsed.
    if (m_fd < 0 || m_status == 0) return false;
    status = m_status;
    return true;
  }

  HeaderQuery QueryHeader(HttpHeader header, std::string& value) override {
    if (m_fd < 0) return HeaderQuery::Error;
    const char* name = header == HttpHeader::ContentLength  ? "content-length"
                       : header == HttpHeader::ContentRange ? "content-range"
                                                            : "content-encoding";
    const bool joined = header == HttpHeader::ContentEncoding;
    bool found = false;
    // Names were lowercased when parsed, so the lowercase literal matches any case sent. For
    // Content-Encoding every occurrence is joined: "gzip" then "br" gives "gzip, br".
    for (const auto& [n, v] : m_headers) {
      if (n != name) continue;
      if (!found) {
        value = v;
        found = true;
        if (!joined) break;
      } else {
        value += ", " + v;
      }
    }
    return found ? HeaderQuery::Present : HeaderQuery::Absent;
  }

  // m_failed persists until Close, so after an error every call returns -1; bytes gathered before
  // the error are returned first.
  std::int64_t Read(void* buffer, std::size_t size) override {
    if (m_fd < 0 || m_failed) return -1;
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size && !m_bodyDone) {
      const std::int64_t r = ReadBodyStep(out + got, size - got);
      if (r < 0) {
        m_failed = true;
        break;
      }
      if (r == 0) {
        m_bodyDone = true;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    if (got > 0) return static_cast<std::int64_t>(got);
    return m_failed ? -1 : 0;
  }

  // Resets every per-request field, so a following OpenGet starts with no leftover buffered bytes
  // or body state; the destructor relies on this to release the socket.
  void Close() override {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_status = 0;
    m_headers.clear();
    m_buf.clear();
    m_bufPos = 0;
    m_failed = false;
    m_bodyDone = false;
    m_mode = BodyMode::UntilClose;
    m_left = 0;
    m_chunkStarted = false;
  }

 private:
  enum class BodyMode { Fixed, Chunked, UntilClose };

  // All resolved addresses share one connect deadline: each non-blocking connect waits only for
  // the time left, and once it is spent later addresses fail at once. The first address that
  // connects is kept.
  bool Connect(const ParsedUrl& u) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &list) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeouts.connectMs);
    bool ok = false;
    for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (r != 0 && errno == EINPROGRESS) {
        const int wait = RemainingMs(deadline);
        pollfd p{fd, POLLOUT, 0};
        if (wait > 0 && PollRetry(p, wait) == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          // A connect that completes in the background reports its result through SO_ERROR.
          r = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
        } else {
          r = -1;
        }
      }
      if (r == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_fd = fd;
        ok = true;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(list);
    return ok;
  }

  static int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }

  // Restarts poll after a signal with only the time left, so the total wait stays within ms;
  // returns 1 when the descriptor is ready, 0 on time-out, -1 on error.
  static int PollRetry(pollfd& p, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int r = ::poll(&p, 1, ms);
      if (r >= 0 || errno != EINTR) return r;
      ms = RemainingMs(deadline);
    }
  }

  // Waits until the socket is ready; false after the receive time-out.
  bool WaitFor(short events) {
    // Error and hang-up states also make poll return 1; the following send or recv then reports
    // them.
    pollfd p{m_fd, events, 0};
    return PollRetry(p, static_cast<int>(m_timeouts.receiveMs)) == 1;
  }

  bool SendAll(const char* data, std::size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL makes a peer that has closed give an error here instead of raising SIGPIPE.
      const ssize_t w = ::send(m_fd, data, n, MSG_NOSIGNAL);
      if (w > 0) {
        data += w;
        n -= static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // One receive: > 0 bytes, 0 when the peer closed, < 0 on error or time-out.
  std::int64_t RecvSome(char* p, std::size_t n) {
    for (;;) {
      const ssize_t r = ::recv(m_fd, p, n, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      // The socket is non-blocking; each wait starts a fresh receive time-out, so it limits time
      // without progress, not the whole transfer.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFor(POLLIN)) return -1;
    }
  }

  // Reads from what the head parser buffered first, then from the socket.
  std::int64_t RawRead(char* p, std::size_t n) {
    if (m_bufPos < m_buf.size()) {
      const std::size_t k = std::min(n, m_buf.size() - m_bufPos);
      std::memcpy(p, m_buf.data() + m_bufPos, k);
      m_bufPos += k;
      // Once the head's leftovers are used up the buffer is emptied, so later ReadLine calls
      // search only new data.
      if (m_bufPos == m_buf.size()) {
        m_buf.clear();
        m_bufPos = 0;
      }
      return static_cast<std::int64_t>(k);
    }
    return RecvSome(p, n);
  }

  // One CRLF-terminated line (without its end); false on error, close or an overlong line.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      // Bytes after the returned line stay in m_buf; the body's first bytes often arrive with the
      // head and are handed out later by RawRead.
      const auto begin = m_buf.begin() + static_cast<std::ptrdiff_t>(m_bufPos);
      const auto nl = std::find(begin, m_buf.end(), '\n');
      if (nl != m_buf.end()) {
        line.assign(begin, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        m_bufPos = static_cast<std::size_t>(nl - m_buf.begin()) + 1;
        return true;
      }
      // A line still unfinished after more than kMaxHeaderBytes fails rather than growing the
      // buffer without bound.
      if (m_buf.size() - m_bufPos > kMaxHeaderBytes) return false;
      // Consumed lines are discarded before more is received, so the buffer holds only the
      // unfinished part.
      m_buf.erase(m_buf.begin(), begin);
      m_bufPos = 0;
      char tmp[16384];
      const std::int64_t r = RecvSome(tmp, sizeof tmp);
      if (r <= 0) return false;
      m_buf.insert(m_buf.end(), tmp, tmp + r);
    }
  }

  // Skips 1xx interim answers and keeps only the final head's headers. The body mode is chunked if
  // Transfer-Encoding names it, else Fixed from a usable Content-Length, else until close. 204 and
  // 304 always get an empty body.
  bool ReadResponseHead() {
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return false;
      // "HTTP/1.x NNN reason"
      if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return false;
      const std::size_t sp = line.find(' ');
      // Needs three characters after the first space: "HTTP/1.1 200 OK" gives 200.
      if (sp == std::string::npos || sp + 4 > line.size()) return false;
      std::uint32_t status = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        status = status * 10 + static_cast<std::uint32_t>(line[i] - '0');
      }
      m_headers.clear();
      std::size_t total = 0;
      for (;;) {
        if (!ReadLine(line)) return false;
        // Each line's CRLF counts towards the head limit.
        total += line.size() + 2;
        if (total > kMaxHeaderBytes) return false;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string::npos) continue;
        m_headers.emplace_back(Lower(Trim(std::string_view(line).substr(0, colon))),
                               std::string(Trim(std::string_view(line).substr(colon + 1))));
      }
      if (status >= 100 && status < 200) continue;  // interim answers precede the real one
      m_status = status;
      break;
    }
    m_mode = BodyMode::UntilClose;
    for (const auto& [n, v] : m_headers) {
      if (n == "transfer-encoding" && Lower(v).find("chunked") != std::string::npos) m_mode = BodyMode::Chunked;
    }
    if (m_mode != BodyMode::Chunked) {
      for (const auto& [n, v] : m_headers) {
        if (n != "content-length") continue;
        std::uint64_t len = 0;
        bool digits = !v.empty();
        for (char c : v) {
          // Stops before len * 10 + 9 could exceed UINT64_MAX, treating such a value as unusable.
          if (c < '0' || c > '9' || len > (UINT64_MAX - 9) / 10) {
            digits = false;
            break;
          }
          len = len * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!digits) continue;  // unusable: the body then runs to the close; the text is still reported
        m_mode = BodyMode::Fixed;
        // With several usable Content-Length lines, the last one sets the length.
        m_left = len;
      }
    }
    if (m_status == 204 || m_status == 304) {
      m_mode = BodyMode::Fixed;
      m_left = 0;
    }
    return true;
  }

  // Until-close passes reads through and its 0 is the end. Fixed never reads past the announced
  // length, and m_left 0 is its end.
  std::int64_t ReadBodyStep(char* p, std::size_t n) {
    switch (m_mode) {
      case BodyMode::UntilClose:
        return RawRead(p, n);
      case BodyMode::Fixed: {
        if (m_left == 0) return 0;
        const std::int64_t r = RawRead(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, m_left)));
        if (r == 0) return -1;  // closed before the announced length
        if (r > 0) m_left -= static_cast<std::uint64_t>(r);
        return r;
      }
      case BodyMode::Chunked:
        return ChunkedStep(p, n);
    }
    return -1;
  }

  // m_left holds the bytes left in the current chunk. Each size line after the first is preceded
  // by the CRLF that ends the previous chunk's data, which must read as an empty line.
  std::int64_t ChunkedStep(char* p, std::size_t n) {
    if (m_left == 0) {
      std::string line;
      if (m_chunkStarted) {
        if (!ReadLine(line) || !line.empty()) return -1;
      }
      m_chunkStarted = true;
      if (!ReadLine(line)) return -1;
      std::uint64_t size = 0;
      std::size_t digits = 0;
      // Hex digits up to the first other character; an extension such as "1a;name" gives 26.
      for (char c : line) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        // Rejects a size whose next shift would overflow.
        if (size > (UINT64_MAX >> 4)) return -1;
        size = size * 16 + static_cast<std::uint64_t>(d);
        ++digits;
      }
      if (digits == 0) return -1;
      // The zero-size chunk ends the body; trailers are read and dropped up to the blank line.
      if (size == 0) {
        do {  // trailers up to the empty line
          if (!ReadLine(line)) return -1;
        } while (!line.empty());
        return 0;
      }
      m_left = size;
    }
    const std::int64_t r = RawRead(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, m_left)));
    // The connection ending inside a chunk is an error.
    if (r == 0) return -1;
    if (r > 0) m_left -= static_cast<std::uint64_t>(r);
    return r;
  }

  HttpTimeouts m_timeouts;
  // -1 while no socket is open; every public method checks it first.
  int m_fd = -1;
  std::uint32_t m_status = 0;
  std::vector<std::pair<std::string, std::string>> m_headers;
  // Bytes received but not yet consumed, from m_bufPos on; filled by ReadLine and drained by
  // RawRead.
  std::vector<char> m_buf;
  std::size_t m_bufPos = 0;
  bool m_failed = false;
  // Set once the body reported its end, so further Reads return 0 without touching the socket.
  bool m_bodyDone = false;
  BodyMode m_mode = BodyMode::UntilClose;
  // Bytes left in a Fixed body or in the current chunk.
  std::uint64_t m_left = 0;
  // False until the first chunk-size line has been read.
  bool m_chunkStarted = false;
};

}  // namespace

std::unique_ptr<IHttpTransport> MakeHttpTransport(const HttpTimeouts& timeouts) {
  return std::make_unique<SocketTransport>(timeouts);
}

}  // namespace cv
