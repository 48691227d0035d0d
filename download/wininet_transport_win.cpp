// WinINet transport: one session per transport (the system's proxy
// settings), one connection handle per server kept while requests go to that
// server (WinINet keeps its socket alive when each body is read to its end),
// each handle in an owner that closes it. http and https; https is verified
// by the system.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "download/http_transport.h"

namespace cv {
namespace {

struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h != nullptr) InternetCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

class WinInetTransport final : public IHttpTransport {
 public:
  explicit WinInetTransport(const HttpTimeouts& t) : m_timeouts(t) {
    m_session.reset(InternetOpenW(L"Cv_Download", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (m_session) {
      SetTimeout(INTERNET_OPTION_RECEIVE_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(INTERNET_OPTION_SEND_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(INTERNET_OPTION_DATA_SEND_TIMEOUT, m_timeouts.receiveMs);
    }
  }
  ~WinInetTransport() override { Disconnect(); }

  bool Open(HttpVerb verb, const std::string& url, const std::string& extraHeaders, std::uint32_t flags) override {
    Close();
    if (!m_session) return false;

    char host[INTERNET_MAX_HOST_NAME_LENGTH + 1] = {};
    std::vector<char> path(url.size() + 2);
    std::vector<char> extra(url.size() + 2);
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (!InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return false;
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if ((parts.nScheme != INTERNET_SCHEME_HTTP && !secure) || host[0] == '\0') return false;
    // The query goes with the path; a fragment is never sent.
    std::string object = path[0] != '\0' ? std::string(path.data()) : std::string(1, '/');
    object.append(extra.data(), std::strcspn(extra.data(), "#"));

    // https: TLS with the system's certificate checks. No flag that ignores a
    // certificate error (unknown authority, wrong name, expired) is ever set,
    // and WinINet's own refusal of a redirect from https to http stays on
    // (INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP is never set either).
    const DWORD requestFlags =
        (flags & ~static_cast<DWORD>(kInsecureFlags)) | (secure ? INTERNET_FLAG_SECURE : 0u);
    if (!m_connection || m_host != host || m_port != parts.nPort || m_connectFlags != requestFlags) {
      Disconnect();
      // Connection attempts give up after the connect time-out, set before each one.
      SetTimeout(INTERNET_OPTION_CONNECT_TIMEOUT, m_timeouts.connectMs);
      m_connection.reset(InternetConnectA(m_session.get(), host, parts.nPort, nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, requestFlags, 1));
      if (!m_connection) return false;
      m_host = host;
      m_port = parts.nPort;
      m_connectFlags = requestFlags;
    }
    m_request.reset(HttpOpenRequestA(m_connection.get(), verb == HttpVerb::Head ? "HEAD" : "GET", object.c_str(),
                                     nullptr, nullptr, nullptr, requestFlags | INTERNET_FLAG_KEEP_CONNECTION, 1));
    if (m_request) {
      // Also on the request itself: not every WinINet passes the session's values down.
      SetTimeout(m_request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(m_request.get(), INTERNET_OPTION_SEND_TIMEOUT, m_timeouts.receiveMs);
    }
    if (!m_request ||
        !HttpSendRequestA(m_request.get(), extraHeaders.empty() ? nullptr : extraHeaders.data(),
                          static_cast<DWORD>(extraHeaders.size()), nullptr, 0)) {
      m_request.reset();
      Disconnect();
      return false;
    }
    // A redirect that WinINet followed must not have left https for http.
    if (secure && !FinalUrlIsSecure()) {
      m_request.reset();
      Disconnect();
      return false;
    }
    m_head = verb == HttpVerb::Head;
    return true;
  }

  bool StatusCode(std::uint32_t& status) override {
    if (!m_request) return false;
    DWORD code = 0, len = sizeof code;
    if (!HttpQueryInfoA(m_request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &len, nullptr)) {
      return false;
    }
    status = code;
    return true;
  }

  HeaderQuery QueryHeader(HttpHeader header, std::string& value) override {
    if (!m_request) return HeaderQuery::Error;
    const DWORD info = header == HttpHeader::ContentLength  ? HTTP_QUERY_CONTENT_LENGTH
                       : header == HttpHeader::ContentRange ? HTTP_QUERY_CONTENT_RANGE
                                                            : HTTP_QUERY_CONTENT_ENCODING;
    // Content-Encoding: every occurrence; the others: the first.
    const DWORD occurrences = header == HttpHeader::ContentEncoding ? 16 : 1;
    HeaderQuery result = HeaderQuery::Absent;
    for (DWORD index = 0; index < occurrences;) {
      std::string one;
      const DWORD asked = index;
      const HeaderQuery q = QueryOne(info, index, one);
      if (q == HeaderQuery::Error) return q;
      if (q == HeaderQuery::Absent || index == asked) break;
      value = result == HeaderQuery::Present ? value + ", " + one : one;
      result = HeaderQuery::Present;
    }
    return result;
  }

  // Fills the buffer from what arrives, asking WinINet for all of it at
  // once; a time-out or error after some bytes hands those bytes over first
  // and fails on the next call.
  std::int64_t Read(void* buffer, std::size_t size) override {
    if (!m_request || m_failed) return -1;
    if (m_head) m_ended = true;
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size && !m_ended) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 0x40000000u));
      DWORD n = 0;
      if (!InternetReadFile(m_request.get(), out + got, want, &n)) {
        // Bytes that came before the failure are the caller's; the error follows.
        got += std::min<std::size_t>(n, want);
        m_failed = true;
        break;
      }
      if (n == 0) {
        m_ended = true;
        break;
      }
      got += n;
    }
    if (got > 0) return static_cast<std::int64_t>(got);
    return m_failed ? -1 : 0;
  }

  void Close() override {
    if (m_request) {
      // A stopped transfer leaves a rest that would have to cross the network
      // before the connection could serve again: that connection is closed.
      const bool reusable = m_head || m_ended || (!m_failed && DrainSmallRest());
      m_request.reset();
      if (!reusable) Disconnect();
    }
    m_failed = false;
    m_ended = false;
    m_head = false;
  }

  void Disconnect() override {
    m_request.reset();
    m_connection.reset();
    m_host.clear();
    m_port = 0;
  }

 private:
  // Flags that would weaken TLS; never passed on, whatever a caller asks for.
  static constexpr DWORD kInsecureFlags = INTERNET_FLAG_IGNORE_CERT_CN_INVALID |
                                          INTERNET_FLAG_IGNORE_CERT_DATE_INVALID |
                                          INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP;

  // The address the open request ended at (after redirects) is https.
  bool FinalUrlIsSecure() {
    DWORD len = 0;
    InternetQueryOptionA(m_request.get(), INTERNET_OPTION_URL, nullptr, &len);
    if (len == 0) return false;
    std::vector<char> buf(static_cast<std::size_t>(len) + 1);
    len = static_cast<DWORD>(buf.size());
    if (!InternetQueryOptionA(m_request.get(), INTERNET_OPTION_URL, buf.data(), &len)) return false;
    const std::string finalUrl(buf.data(), std::strlen(buf.data()));
    constexpr char kHttps[] = "https://";
    if (finalUrl.size() < sizeof kHttps - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof kHttps; ++i) {
      const char c = finalUrl[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != kHttps[i]) return false;
    }
    return true;
  }

  // One occurrence of a header; `index` moves on to the next occurrence.
  HeaderQuery QueryOne(DWORD info, DWORD& index, std::string& value) {
    std::vector<char> buf(256);
    for (int attempt = 0; attempt < 2; ++attempt) {
      DWORD len = static_cast<DWORD>(buf.size());
      DWORD at = index;
      if (HttpQueryInfoA(m_request.get(), info, buf.data(), &len, &at)) {
        value.assign(buf.data(), std::min<std::size_t>(len, buf.size()));
        index = at;
        return HeaderQuery::Present;
      }
      const DWORD err = GetLastError();
      if (err == ERROR_HTTP_HEADER_NOT_FOUND) return HeaderQuery::Absent;
      if (err != ERROR_INSUFFICIENT_BUFFER) return HeaderQuery::Error;
      buf.resize(static_cast<std::size_t>(len) + 1);
    }
    return HeaderQuery::Error;
  }

  // Reads the rest of the body when the answer says it is short.
  bool DrainSmallRest() {
    char lengthText[32] = {};
    DWORD len = sizeof lengthText - 1;
    DWORD index = 0;
    if (!HttpQueryInfoA(m_request.get(), HTTP_QUERY_CONTENT_LENGTH, lengthText, &len, &index)) return false;
    char* end = nullptr;
    const unsigned long long length = std::strtoull(lengthText, &end, 10);
    if (end == lengthText || length > kDrainLimit) return false;
    char sink[4096];
    for (;;) {
      DWORD n = 0;
      if (!InternetReadFile(m_request.get(), sink, sizeof sink, &n)) return false;
      if (n == 0) return true;
    }
  }

  void SetTimeout(DWORD option, std::uint32_t ms) { SetTimeout(m_session.get(), option, ms); }
  static void SetTimeout(HINTERNET h, DWORD option, std::uint32_t ms) {
    DWORD v = ms;
    InternetSetOptionW(h, option, &v, sizeof v);
  }

  HttpTimeouts m_timeouts;
  InternetHandle m_session;
  InternetHandle m_connection;
  InternetHandle m_request;
  std::string m_host;
  INTERNET_PORT m_port = 0;
  std::uint32_t m_connectFlags = 0;
  bool m_failed = false;
  bool m_ended = false;
  bool m_head = false;
};

}  // namespace

std::unique_ptr<IHttpTransport> MakeHttpTransport(const HttpTimeouts& timeouts) {
  return std::make_unique<WinInetTransport>(timeouts);
}

}  // namespace cv
