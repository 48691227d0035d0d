// WinINet transport: one session per transport (the system's proxy
// settings), one connection handle per server kept while requests go to that
// server (WinINet keeps its socket alive when each body is read to its end),
// each handle in an owner that closes it. http and https; https is verified
// by the system. Redirects are not followed by WinINet (Open follows them).
//
// WinINet's calls block: HttpSendRequest until the answer's head is in, and
// InternetReadFile until its buffer is full (under Wine as well, measured:
// 64 KiB asked at 2 KB/s came back after 31 s; IRF_NO_WAIT changed nothing),
// while InternetQueryDataAvailable returns as soon as a byte is there. So
// every call that waits on the network runs on the transport's own worker
// thread, and the caller waits for it no longer than the request's deadline
// or a read's wait. A read asks InternetQueryDataAvailable first and then
// reads what is there (or, when the data streams, the caller's whole
// buffer). A call that is still running when the caller gives up is left to
// its thread, which ends when WinINet's time-outs end the call: the caller
// never waits for it. What such a call uses (the request, its connection and
// session handles, its buffer) is owned jointly by the call and the
// transport, and closed, request first, by whichever lets go last.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "download/byte_buffer.h"
#include "download/call_worker.h"
#include "download/http_transport.h"
#include "platform/sync.h"
#include "platform/text_scan.h"

namespace cv {
namespace {

struct InternetCloser {
  void operator()(HINTERNET h) const {
    if (h != nullptr) InternetCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;
// A session or connection handle that the transport and a running call may both hold.
using SharedHandle = std::shared_ptr<void>;

SharedHandle Share(HINTERNET h) { return h != nullptr ? SharedHandle(h, InternetCloser{}) : SharedHandle(); }

// A read asks for at most this (and for no more than the caller takes at
// once, which follows the pace of the data). Larger reads cost more than the
// hand-overs they save: with several transfers at once, 4 MiB reads kept the
// buffers out of the processor's caches (30 files of 4 MiB on 6 connections
// under Wine: 0.60 s with reads of up to 4 MiB, 0.45 s up to 1 MiB, 0.41 s
// up to 512 KiB; one file of 1 GiB no slower).
constexpr DWORD kReadChunkMax = 512 * 1024;
// What InternetQueryDataAvailable reports at most when data streams (Wine's
// read buffer); at that much the whole buffer is asked for.
constexpr DWORD kStreamingAvail = 8 * 1024;

// One open request and the results of the call in hand. The worker thread
// writes the results while a call runs; the transport reads them only after
// the worker has reported the call done (the worker's mutex orders the two).
struct RequestCore {
  SharedHandle session;
  SharedHandle connection;
  InternetHandle request;  // declared last: closed first
  BOOL ok = FALSE;
  DWORD error = 0;
  DWORD got = 0;      // bytes of the last read in buffers[fill]
  bool ended = false;  // the last read found the end of the body
  // Two buffers: while the caller takes one, the next read may fill the other.
  ByteBuffer buffers[2];
  int fill = 0;
};

class WinInetTransport final : public IHttpTransport {
 public:
  explicit WinInetTransport(const HttpTimeouts& t) : m_timeouts(t) {
    m_session = Share(InternetOpenW(L"Cv_Download", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (m_session) {
      SetTimeout(m_session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(m_session.get(), INTERNET_OPTION_SEND_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(m_session.get(), INTERNET_OPTION_DATA_RECEIVE_TIMEOUT, m_timeouts.receiveMs);
      SetTimeout(m_session.get(), INTERNET_OPTION_DATA_SEND_TIMEOUT, m_timeouts.receiveMs);
    }
  }
  ~WinInetTransport() override { Disconnect(); }
  WinInetTransport(const WinInetTransport&) = delete;
  WinInetTransport& operator=(const WinInetTransport&) = delete;

  bool StatusCode(std::uint32_t& status) override {
    if (!m_core) return false;
    DWORD code = 0, len = sizeof code;
    if (!HttpQueryInfoA(m_core->request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &len,
                        nullptr)) {
      return false;
    }
    status = code;
    return true;
  }

  HeaderQuery QueryHeader(HttpHeader header, std::string& value) override {
    if (!m_core) return HeaderQuery::Error;
    DWORD info = HTTP_QUERY_CONTENT_LENGTH;
    switch (header) {
      case HttpHeader::ContentLength: info = HTTP_QUERY_CONTENT_LENGTH; break;
      case HttpHeader::ContentRange: info = HTTP_QUERY_CONTENT_RANGE; break;
      case HttpHeader::ContentEncoding: info = HTTP_QUERY_CONTENT_ENCODING; break;
      case HttpHeader::Location: info = HTTP_QUERY_LOCATION; break;
      case HttpHeader::RetryAfter: info = HTTP_QUERY_RETRY_AFTER; break;
      case HttpHeader::Date: info = HTTP_QUERY_DATE; break;
    }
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

  // Hands over what the worker's read brought; starts a read when none runs,
  // and waits for it at most readWaitMs. While data streams, the next read
  // runs while the caller handles this one.
  std::int64_t Read(void* buffer, std::size_t size) override {
    if (!m_core || m_failed) return kReadFailed;
    if (m_taken < m_ready) return TakeResult(buffer, size);
    if (m_head || m_ended) return EndResult();
    if (size == 0) return kReadNothingYet;
    if (!m_reading && !StartRead(static_cast<DWORD>(std::min<std::size_t>(size, kReadChunkMax)), false)) {
      m_failed = true;
      return kReadFailed;
    }
    if (!m_worker.Wait(m_timeouts.readWaitMs)) {
      // WinINet's own time-out ends a silent read; this is the caller's guard
      // (not for a large read that data was streaming into when it began).
      if (!m_streamingRead &&
          std::chrono::steady_clock::now() - m_lastData >= std::chrono::milliseconds(m_timeouts.receiveMs)) {
        m_failed = true;
        return kReadFailed;
      }
      return kReadNothingYet;
    }
    m_reading = false;
    if (!m_core->ok) {
      m_failed = true;
      return kReadFailed;
    }
    if (m_core->ended) {
      m_ended = true;
      return EndResult();
    }
    m_readyBuffer = m_core->fill;
    m_ready = m_core->got;
    m_taken = 0;
    m_lastData = std::chrono::steady_clock::now();
    // A read that filled all it asked for: more is waiting, so the next read
    // goes at once (into the other buffer, without asking what is there).
    if (m_ready == m_asked) {
      StartRead(static_cast<DWORD>(std::min<std::size_t>(size, kReadChunkMax)), true);
    }
    return TakeResult(buffer, size);
  }

  void Close() override {
    if (m_core) {
      // A stopped transfer leaves a rest that would have to cross the network
      // before the connection could serve again: that connection is closed.
      bool reusable = false;
      if (m_reading && !m_worker.Wait(0)) {
        m_worker.Abandon();  // a read still waits on the network
      } else if (m_head || m_ended) {
        reusable = true;
      } else if (!m_failed) {
        reusable = DrainSmallRest();
      }
      ReleaseCore();
      if (!reusable) Disconnect();
    }
    m_reading = false;
    m_failed = false;
    m_ended = false;
    m_head = false;
    m_taken = 0;
    m_ready = 0;
    m_bodyBytes = 0;
  }

  void Disconnect() override {
    if (m_worker.Busy()) m_worker.Abandon();
    ReleaseCore();
    m_reading = false;
    m_connection.reset();
    m_host.clear();
    m_port = 0;
  }

  // Thread creation costs milliseconds under Wine: made before it is needed.
  void Prepare() override { m_worker.MakeThread(); }

 protected:
  bool OpenOne(HttpVerb verb, const std::string& url, const std::string& extraHeaders) override {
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
    // certificate error (unknown authority, wrong name, expired) is ever set.
    // WinINet follows no redirect: Open does, and never from https to http.
    const DWORD requestFlags = kRequestFlags | (secure ? INTERNET_FLAG_SECURE : 0u) | INTERNET_FLAG_NO_AUTO_REDIRECT;
    if (!m_connection || m_host != host || m_port != parts.nPort || m_connectFlags != requestFlags) {
      Disconnect();
      // Connection attempts give up after the connect time-out, set before each one.
      SetTimeout(m_session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, m_timeouts.connectMs);
      m_connection = Share(InternetConnectA(m_session.get(), host, parts.nPort, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, requestFlags, 1));
      if (!m_connection) return false;
      m_host = host;
      m_port = parts.nPort;
      m_connectFlags = requestFlags;
    }
    auto core = std::make_shared<RequestCore>();
    for (int i = 0; i < 2; ++i) core->buffers[i] = std::move(m_spareBuffers[i]);
    core->session = m_session;
    core->connection = m_connection;
    core->request.reset(HttpOpenRequestA(m_connection.get(), verb == HttpVerb::Head ? "HEAD" : "GET",
                                         object.c_str(), nullptr, nullptr, nullptr,
                                         requestFlags | INTERNET_FLAG_KEEP_CONNECTION, 1));
    if (!core->request) {
      Disconnect();
      return false;
    }
    // Also on the request itself: not every WinINet passes the session's values down.
    SetTimeout(core->request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, m_timeouts.receiveMs);
    SetTimeout(core->request.get(), INTERNET_OPTION_SEND_TIMEOUT, m_timeouts.receiveMs);
    auto headers = std::make_shared<std::string>(extraHeaders);
    const bool started = m_worker.Start([core, headers] {
      core->ok = HttpSendRequestA(core->request.get(), headers->empty() ? nullptr : headers->data(),
                                  static_cast<DWORD>(headers->size()), nullptr, 0);
      core->error = core->ok ? 0 : GetLastError();
    });
    if (!started || !m_worker.Wait(m_timeouts.requestMs) || !core->ok) {
      // Past the deadline the call is left to its thread; the connection goes with it.
      Disconnect();
      return false;
    }
    m_core = std::move(core);
    m_head = verb == HttpVerb::Head;
    m_lastData = std::chrono::steady_clock::now();
    return true;
  }

 private:
  // What every request carries: no answer from the cache and none stored in
  // it, no cookie sent or kept (see http_transport.h).
  static constexpr DWORD kRequestFlags =
      INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY | INTERNET_FLAG_NO_COOKIES;

  // Lets go of the open request. Its read buffers go to the next request
  // when no call holds them: new buffers for every file (zeroed, and under
  // Wine mapped and unmapped each time) took 2 to 3 ms per 512 KiB, more
  // than a small file's whole transfer.
  void ReleaseCore() {
    if (m_core && m_core.use_count() == 1) {
      for (int i = 0; i < 2; ++i) m_spareBuffers[i] = std::move(m_core->buffers[i]);
    }
    m_core.reset();
  }

  // Starts a read of up to `want` bytes into the buffer the caller is not
  // taking from; `streaming`: without asking first what is there.
  bool StartRead(DWORD want, bool streaming) {
    std::shared_ptr<RequestCore> core = m_core;
    core->fill = 1 - m_readyBuffer;
    core->buffers[core->fill].Reserve(want);
    if (!m_worker.Start([core, want, streaming] { ReadJob(*core, want, streaming); })) return false;
    m_streamingRead = streaming;
    m_asked = want;
    m_reading = true;
    return true;
  }

  // On the worker thread: waits until data is there (or the body ends), then
  // reads what is there, or the whole `want` when the data streams.
  static void ReadJob(RequestCore& core, DWORD want, bool streaming) {
    core.got = 0;
    core.ended = false;
    DWORD avail = kStreamingAvail;
    if (!streaming) {
      core.ok = InternetQueryDataAvailable(core.request.get(), &avail, 0, 0);
      if (!core.ok) {
        core.error = GetLastError();
        return;
      }
    }
    // Nothing available means the end: the read that follows confirms it
    // (and lets WinINet finish the answer as a read at the end does).
    const DWORD ask = avail == 0 || avail >= kStreamingAvail ? want : std::min(avail, want);
    DWORD n = 0;
    core.ok = InternetReadFile(core.request.get(), core.buffers[core.fill].data(), ask, &n);
    core.error = core.ok ? 0 : GetLastError();
    core.got = std::min(n, ask);
    if (core.ok && n == 0) core.ended = true;
  }

  std::int64_t TakeResult(void* buffer, std::size_t size) {
    const std::size_t n = std::min<std::size_t>(size, m_ready - m_taken);
    std::memcpy(buffer, m_core->buffers[m_readyBuffer].data() + m_taken, n);
    m_taken += static_cast<DWORD>(n);
    m_bodyBytes += n;
    return static_cast<std::int64_t>(n);
  }

  // The end of the body: complete only when as long as its Content-Length
  // (WinINet may report a connection closed early as the end).
  std::int64_t EndResult() {
    if (m_head) return kReadEnd;
    std::uint64_t length = 0;
    if (AnnouncedLength(length) && length != m_bodyBytes) {
      m_failed = true;
      return kReadFailed;
    }
    return kReadEnd;
  }

  bool AnnouncedLength(std::uint64_t& length) {
    char text[32] = {};
    DWORD len = sizeof text - 1;
    DWORD index = 0;
    if (!HttpQueryInfoA(m_core->request.get(), HTTP_QUERY_CONTENT_LENGTH, text, &len, &index)) return false;
    // The digits the value starts with (after any blanks and a sign) announce
    // a length, whatever follows them. Too many digits, or a minus sign,
    // announce more than any body brings.
    std::string_view value = TrimBlanks(std::string_view(text, std::strlen(text)));
    const bool negative = !value.empty() && value.front() == '-';
    if (!value.empty() && (value.front() == '+' || negative)) value.remove_prefix(1);
    value = value.substr(0, value.find_first_not_of("0123456789"));
    if (value.empty()) return false;
    const auto digits = ParseDecimal(value);
    length = digits && !negative ? *digits : UINT64_MAX;
    return true;
  }

  // One occurrence of a header; `index` moves on to the next occurrence.
  HeaderQuery QueryOne(DWORD info, DWORD& index, std::string& value) {
    std::vector<char> buf(256);
    for (int attempt = 0; attempt < 2; ++attempt) {
      DWORD len = static_cast<DWORD>(buf.size());
      DWORD at = index;
      if (HttpQueryInfoA(m_core->request.get(), info, buf.data(), &len, &at)) {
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

  // Reads the rest of the body when the answer says it is short, on the
  // worker, for at most readWaitMs.
  bool DrainSmallRest() {
    std::uint64_t length = 0;
    if (!AnnouncedLength(length) || length > kDrainLimit) return false;
    std::shared_ptr<RequestCore> core = m_core;
    if (!m_worker.Start([core] {
          char sink[4096];
          for (;;) {
            DWORD n = 0;
            core->ok = InternetReadFile(core->request.get(), sink, sizeof sink, &n);
            if (!core->ok || n == 0) return;
          }
        })) {
      return false;
    }
    if (!m_worker.Wait(m_timeouts.readWaitMs)) {
      m_worker.Abandon();
      return false;
    }
    return core->ok != FALSE;
  }

  static void SetTimeout(HINTERNET h, DWORD option, std::uint32_t ms) {
    DWORD v = ms;
    InternetSetOptionW(h, option, &v, sizeof v);
  }

  HttpTimeouts m_timeouts;
  CallWorker m_worker;  // declared before the handles: a call in hand holds its own references
  SharedHandle m_session;
  SharedHandle m_connection;
  std::shared_ptr<RequestCore> m_core;  // the open request
  ByteBuffer m_spareBuffers[2];   // the last request's read buffers, for the next one
  std::string m_host;
  INTERNET_PORT m_port = 0;
  std::uint32_t m_connectFlags = 0;
  bool m_reading = false;  // a read runs on the worker for m_core
  bool m_failed = false;
  bool m_ended = false;
  bool m_head = false;
  int m_readyBuffer = 1;          // the buffer of the last read that came back
  DWORD m_ready = 0;              // its bytes
  DWORD m_taken = 0;              // of which handed over
  DWORD m_asked = 0;              // what the read in hand asked for
  std::uint64_t m_bodyBytes = 0;  // body bytes handed over for the open request
  std::chrono::steady_clock::time_point m_lastData;
  bool m_streamingRead = false;                         // the read in hand was started while data streamed
};

// Connections WinINet opens to one server at the same time, for the whole
// process. Its default (2 for HTTP/1.1 on Windows) would queue the check's
// size queries and the download's transfers, each of which has a transport
// and a connection of its own, behind one another. Wine's WinINet sets no
// such limit (measured: 8 transfers side by side without this).
constexpr ULONG kConnectionsPerServer = 16;

void RaiseConnectionLimits() {
  static std::once_flag once;
  std::call_once(once, [] {
    ULONG n = kConnectionsPerServer;
    InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &n, sizeof n);
    InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &n, sizeof n);
  });
}

}  // namespace

std::unique_ptr<IHttpTransport> MakeHttpTransport(const HttpTimeouts& timeouts) {
  // Before the first transport's session and connection.
  RaiseConnectionLimits();
  return std::make_unique<WinInetTransport>(timeouts);
}

}  // namespace cv
