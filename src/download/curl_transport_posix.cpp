// Native HTTP transport over libcurl (http and verified https), with the
// behaviour the downloader relies on from WinINet: connect and receive
// time-outs, chunked bodies decoded, no content decoding (every other body
// byte passed on exactly as sent), no cache, connections kept alive between
// requests, no redirect followed here (Open follows them). The body is
// pulled: curl runs only inside Open and Read, and a transfer whose reader is
// not asking is paused, so memory stays bounded.
//
// One transport serves one thread at a time.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "download/http_transport.h"
#include "platform/text_scan.h"

namespace cv {
namespace {

// Body bytes held for the reader before the transfer is paused.
constexpr std::size_t kBufferLimit = 1 << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlTransport final : public IHttpTransport {
 public:
  explicit CurlTransport(const HttpTimeouts& t) : m_timeouts(t) {
    GlobalInit();
    m_multi = curl_multi_init();
    m_easy = curl_easy_init();
  }
  ~CurlTransport() override {
    Close();
    if (m_easy) curl_easy_cleanup(m_easy);
    if (m_multi) curl_multi_cleanup(m_multi);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  bool OpenOne(HttpVerb verb, const std::string& url, const std::string& extraHeaders) override {
    Close();
    if (!m_multi || !m_easy || !IsHttpUrl(url)) return false;
    curl_easy_reset(m_easy);
    curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // https: the peer's chain and its name are always verified, against the
    // system's authorities unless a caller named another authority file.
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_timeouts.caFile.empty()) curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_timeouts.caFile.c_str());
    curl_easy_setopt(m_easy, CURLOPT_USERAGENT, kHttpUserAgent);
    curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connectMs));
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &CurlTransport::OnHeader);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &CurlTransport::OnBody);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    if (verb == HttpVerb::Head) curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);

    for (std::size_t start = 0; start < extraHeaders.size();) {
      std::size_t end = extraHeaders.find("\r\n", start);
      if (end == std::string::npos) end = extraHeaders.size();
      const std::string line = extraHeaders.substr(start, end - start);
      if (!line.empty()) m_headerList = curl_slist_append(m_headerList, line.c_str());
      start = end + 2;
    }
    if (m_headerList) curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headerList);

    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
      Close();
      return false;
    }
    m_added = true;
    m_head = verb == HttpVerb::Head;
    // Wait for the whole header block (or the end of a transfer that has none),
    // no longer than the request's deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeouts.requestMs);
    while (!m_headersDone && !m_finished) {
      if (!PumpUntil(deadline)) {
        Fail();
        break;
      }
    }
    m_lastData = std::chrono::steady_clock::now();
    // A header curl cannot read (a negative Content-Length, say) after a
    // status line: the answer is there, but its length is unreadable.
    if (!m_headersDone && m_finished && m_result == CURLE_WEIRD_SERVER_REPLY && m_status >= 200) {
      m_headersDone = true;
      m_lengthUnreadable = true;
    }
    if (!m_headersDone || m_status == 0) {
      Close();
      return false;
    }
    return true;
  }

  bool StatusCode(std::uint32_t& status) override {
    if (!m_added || !m_headersDone) return false;
    status = m_status;
    return true;
  }

  HeaderQuery QueryHeader(HttpHeader header, std::string& value) override {
    if (!m_added || !m_headersDone) return HeaderQuery::Error;
    std::string_view name;
    switch (header) {
      case HttpHeader::ContentLength:
        if (m_lengthUnreadable) return HeaderQuery::Error;
        name = "content-length";
        break;
      case HttpHeader::ContentRange: name = "content-range"; break;
      case HttpHeader::ContentEncoding: name = "content-encoding"; break;
      case HttpHeader::Location: name = "location"; break;
      case HttpHeader::RetryAfter: name = "retry-after"; break;
      case HttpHeader::Date: name = "date"; break;
    }
    // Encodings may come in several header lines; together they are one list.
    const bool joined = header == HttpHeader::ContentEncoding;
    bool found = false;
    for (const auto& [n, v] : m_headers) {
      if (!EqualsNoCase(n, name)) continue;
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

  // Fills the buffer from what arrives, for at most readWaitMs; bytes
  // received before an error or a time-out are handed over first, and the
  // failure follows on the next call.
  std::int64_t Read(void* buffer, std::size_t size) override {
    if (!m_added) return kReadFailed;
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeouts.readWaitMs);
    while (got < size) {
      const std::size_t avail = m_pending.size() - m_taken;
      if (avail > 0) {
        const std::size_t n = std::min(avail, size - got);
        std::memcpy(out + got, m_pending.data() + m_taken, n);
        m_taken += n;
        got += n;
        if (m_taken == m_pending.size()) {
          m_pending.clear();
          m_taken = 0;
        }
        continue;
      }
      if (m_finished) break;
      if (m_paused) {
        m_paused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
      }
      if (PumpUntil(waitEnd)) continue;
      // The wait is over: what has arrived goes to the caller.
      if (got > 0 || m_finished) break;
      if (std::chrono::steady_clock::now() - m_lastData >= std::chrono::milliseconds(m_timeouts.receiveMs)) {
        Fail();
        break;
      }
      return kReadNothingYet;
    }
    if (got > 0) return static_cast<std::int64_t>(got);
    if (!m_finished || m_result != CURLE_OK) return kReadFailed;
    // A body that ended before its announced length is a broken connection.
    return BodyComplete() ? kReadEnd : kReadFailed;
  }

  void Close() override {
    if (m_added) {
      // A short rest is read so that the connection can serve again; removing
      // a transfer that has not ended closes its connection.
      // The rest gets readWaitMs in all: a server that drips it loses the connection instead.
      const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeouts.readWaitMs);
      if (!m_finished && RestIsShort()) {
        while (!m_finished) {
          m_pending.clear();
          m_taken = 0;
          if (m_paused) {
            m_paused = false;
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
          }
          if (!PumpUntil(drainEnd)) break;
        }
      }
      curl_multi_remove_handle(m_multi, m_easy);
    }
    m_added = false;
    if (m_headerList) curl_slist_free_all(m_headerList);
    m_headerList = nullptr;
    m_headers.clear();
    m_pending.clear();
    m_taken = 0;
    m_status = 0;
    m_headersDone = false;
    m_finished = false;
    m_paused = false;
    m_lengthUnreadable = false;
    m_head = false;
    m_bodyBytes = 0;
    m_result = CURLE_OK;
  }

  void Disconnect() override {
    Close();
    // The connections live in the multi handle's cache.
    if (m_multi) curl_multi_cleanup(m_multi);
    m_multi = curl_multi_init();
  }

 private:
  bool RestIsShort() const {
    std::string text;
    for (const auto& [n, v] : m_headers) {
      if (EqualsNoCase(n, "content-length")) text = v;
    }
    if (m_lengthUnreadable) return false;
    return ParseDecimal(text, kDrainLimit).has_value();
  }

  static bool IsHttpUrl(std::string_view url) {
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
      if (url.size() > scheme.size() && EqualsNoCase(url.substr(0, scheme.size()), scheme)) return true;
    }
    return false;
  }

  // True when the body that arrived is as long as the answer announced (or
  // the answer announced no length, or had no body).
  bool BodyComplete() const {
    if (m_head || m_lengthUnreadable) return true;
    for (const auto& [n, v] : m_headers) {
      if (!EqualsNoCase(n, "content-length")) continue;
      const auto length = ParseDecimal(v);
      if (!length) return true;  // unreadable: the downloader judges it
      return m_bodyBytes == *length;
    }
    return true;
  }

  // Runs curl until something happens (true) or the deadline passes (false);
  // a failure of curl itself ends the transfer (true, m_finished set).
  bool PumpUntil(std::chrono::steady_clock::time_point deadline) {
    const std::size_t before = m_pending.size();
    const bool headersBefore = m_headersDone;
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m_multi, &running) != CURLM_OK) return !Fail();
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
          m_finished = true;
          m_result = msg->data.result;
        }
      }
      if (m_finished || m_pending.size() != before || m_headersDone != headersBefore || m_paused) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 100)), nullptr) !=
          CURLM_OK)
        return !Fail();
    }
  }

  bool Fail() {
    m_finished = true;
    m_result = CURLE_OPERATION_TIMEDOUT;
    return false;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransport*>(self);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line (after a 1xx answer, or a redirect that is not followed).
      t->m_headers.clear();
      const std::size_t sp = line.find(' ');
      t->m_status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          t->m_status = t->m_status * 10 + static_cast<std::uint32_t>(line[i] - '0');
      }
    } else if (TrimBlanks(line).empty()) {
      if (t->m_status >= 200) t->m_headersDone = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->m_headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                std::string(TrimBlanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<CurlTransport*>(self);
    const std::size_t n = size * count;
    if (t->m_pending.size() - t->m_taken >= kBufferLimit) {
      t->m_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->m_pending.append(data, n);
    t->m_bodyBytes += n;
    t->m_lastData = std::chrono::steady_clock::now();
    return n;
  }

  HttpTimeouts m_timeouts;
  CURLM* m_multi = nullptr;
  CURL* m_easy = nullptr;
  curl_slist* m_headerList = nullptr;
  bool m_added = false;
  bool m_headersDone = false;
  bool m_finished = false;
  bool m_paused = false;
  bool m_lengthUnreadable = false;
  bool m_head = false;
  std::uint64_t m_bodyBytes = 0;  // body bytes received for the open request
  std::chrono::steady_clock::time_point m_lastData;  // when the last body byte (or the head) came
  CURLcode m_result = CURLE_OK;
  std::uint32_t m_status = 0;
  std::vector<std::pair<std::string, std::string>> m_headers;
  std::string m_pending;  // body bytes received and not yet read
  std::size_t m_taken = 0;
};

}  // namespace

std::unique_ptr<IHttpTransport> MakeHttpTransport(const HttpTimeouts& timeouts) {
  return std::make_unique<CurlTransport>(timeouts);
}

}  // namespace cv
