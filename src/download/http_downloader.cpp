#include "download/http_downloader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "download/local_file.h"
#include "download/volume_reserve.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"


namespace cv {

IDownloadState::~IDownloadState() = default;
IChunkSink::~IChunkSink() = default;
IHttpTransport::~IHttpTransport() = default;

DummyDownloadState& DummyDownloadState::Instance() {
  static DummyDownloadState instance;
  return instance;
}

namespace {

constexpr std::string_view kLeadHeaders =
    "Accept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: multipart/form-data;\r\n";
constexpr std::string_view kTailHeaders =
    "UA-CPU: x86\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\n";

// Closes the transport's request on every way out of a scope.
class RequestCloser {
 public:
  explicit RequestCloser(IHttpTransport& t) : m_t(t) {}
  RequestCloser(const RequestCloser&) = delete;
  RequestCloser& operator=(const RequestCloser&) = delete;
  ~RequestCloser() { m_t.Close(); }

 private:
  IHttpTransport& m_t;
};

// A decimal number with optional surrounding blanks; nothing else accepted.
std::optional<std::uint64_t> HeaderDecimal(std::string_view s) { return ParseDecimal(TrimBlanks(s)); }

// A Content-Range value "bytes S-E/T": the first and last byte positions,
// and the resource's size T when it names one ("*" names none).
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
std::optional<ByteRange> ParseContentRange(std::string_view s) {
  s = TrimBlanks(s);
  constexpr std::string_view unit = "bytes";
  if (!StartsWithNoCase(s, unit)) return std::nullopt;
  s.remove_prefix(unit.size());
  if (s.empty() || !(IsBlank(s.front()) || s.front() == '=')) return std::nullopt;
  const std::size_t dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = HeaderDecimal(s.substr(1, dash - 1));
  if (!start) return std::nullopt;
  const std::size_t slash = s.find('/', dash);
  const auto end = HeaderDecimal(s.substr(dash + 1, slash == std::string_view::npos ? s.npos : slash - dash - 1));
  if (!end || *end < *start) return std::nullopt;
  ByteRange range{*start, *end, std::nullopt};
  if (slash != std::string_view::npos) range.total = HeaderDecimal(s.substr(slash + 1));
  return range;
}

// An answer to the size request that names the size: 2xx, but not a part of it (206).
bool SizeAnswer(std::uint32_t status) { return status >= 200 && status < 300 && status != 206; }

// The Content-Length of the open request. Absent: `size` is left alone.
DownloadState QueryContentLength(IHttpTransport& t, std::uint64_t& size) {
  std::string text;
  switch (t.QueryHeader(HttpHeader::ContentLength, text)) {
    case HeaderQuery::Absent:
      return DownloadOk;
    case HeaderQuery::Present:
      if (const auto v = HeaderDecimal(text)) {
        size = *v;
        return DownloadOk;
      }
      break;
    case HeaderQuery::Error:
      break;
  }
  size = 0;
  return DownloadSizeError;
}

// True when the open answer's body is the resource's own bytes: no
// Content-Encoding, or only "identity". A compressed answer is never written
// into a file; its byte ranges could not resume one either.
bool IdentityEncoded(IHttpTransport& t) {
  std::string text;
  switch (t.QueryHeader(HttpHeader::ContentEncoding, text)) {
    case HeaderQuery::Absent:
      return true;
    case HeaderQuery::Error:
      return false;
    case HeaderQuery::Present:
      break;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    token = TrimBlanks(token);
    if (!token.empty() && !EqualsNoCase(token, "identity")) return false;
  }
  return true;
}

// Feeds the first `length` bytes of the file to the sink; leaves the position at the end.
bool FeedPrefix(LocalFile& file, std::uint64_t length, IChunkSink& sink, ByteBuffer& buffer) {
  if (!file.Rewind()) return false;
  std::uint64_t left = length;
  while (left > 0) {
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    const std::int64_t got = file.Read(buffer.data(), want);
    if (got <= 0) return false;
    sink.Feed(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  return file.SeekToEnd();
}

bool HeadRefused(IHttpTransport& t) {
  std::uint32_t status = 0;
  return t.StatusCode(status) && (status == 405 || status == 501);
}

// Sends the request that learns the size: HEAD, or GET for a server that
// has refused HEAD (the body of that GET is not read).
bool OpenSizeRequest(IHttpTransport& t, const std::string& url, const std::string& headers, HeadSupport& head) {
  if (!head.refused.load()) {
    if (!t.Open(HttpVerb::Head, url, headers)) return false;
    if (!HeadRefused(t)) return true;
    head.refused = true;
  }
  return t.Open(HttpVerb::Get, url, headers);
}

// The read size for the next chunk: what arrives in about a quarter of a
// second at the rate measured so far, so that progress stays live on a slow
// line while a fast one reads the whole buffer at once.
class ReadSizer {
 public:
  std::size_t Next() const { return m_next; }
  void Measured(std::size_t bytes, std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    if (seconds <= 0.0) {
      m_next = kDownloadBufferSize;
      return;
    }
    const double wanted = static_cast<double>(bytes) / seconds / 4.0;
    std::size_t next = wanted >= static_cast<double>(kDownloadBufferSize) ? kDownloadBufferSize
                                                                           : static_cast<std::size_t>(wanted);
    next = (next + kStep - 1) / kStep * kStep;
    m_next = std::clamp(next, kStep, kDownloadBufferSize);
  }

 private:
  static constexpr std::size_t kStep = 16 * 1024;
  std::size_t m_next = kFirstReadSize;
};

// Marks the failure of a request answered with `status` (not one the
// transfer takes): transient or not as retry.h says; a transient one with
// the answer's Retry-After (a permanent one is not tried again at all).
DownloadState StatusFailure(IHttpTransport& t, std::uint32_t status, RequestFailure& failure) {
  failure.status = status;
  failure.transient = IsTransientStatus(status);
  if (failure.transient) failure.retryAfterMs = AnswerRetryAfterMs(t);
  return DownloadNetworkError;
}

// Marks a failure without an answer (none came, or it broke off: transient,
// no status) or with one that cannot be taken (not transient; its status kept).
DownloadState NetworkFailure(RequestFailure& failure, bool transient) {
  failure.transient = transient;
  if (transient) failure.status = 0;
  return DownloadNetworkError;
}

// Marks a request that could not be opened: no connection or no answer in
// time (transient), or a redirect not followed (asking again brings it back).
DownloadState OpenFailure(IHttpTransport& t, RequestFailure& failure) {
  return NetworkFailure(failure, !t.OpenFailedOnRedirect());
}

// Counts the bytes of a transfer over windows of the floor's length; false
// once a whole window brought less than the floor.
class RateFloor {
 public:
  explicit RateFloor(const StallFloor& floor) : m_floor(floor), m_start(std::chrono::steady_clock::now()) {}
  bool Holds(std::uint64_t newBytes) {
    m_bytes += newBytes;
    const auto now = std::chrono::steady_clock::now();
    const auto window = std::chrono::milliseconds(m_floor.windowMs);
    if (m_floor.windowMs == 0 || now - m_start < window) return true;
    const double wanted = static_cast<double>(m_floor.bytesPerSecond) * m_floor.windowMs / 1000.0;
    if (static_cast<double>(m_bytes) < wanted) return false;
    m_start = now;
    m_bytes = 0;
    return true;
  }

 private:
  StallFloor m_floor;
  std::chrono::steady_clock::time_point m_start;
  std::uint64_t m_bytes = 0;
};

// The announced Content-Length of the open answer, when it names a readable one.
std::optional<std::uint64_t> AnnouncedLength(IHttpTransport& t) {
  std::string text;
  if (t.QueryHeader(HttpHeader::ContentLength, text) != HeaderQuery::Present) return std::nullopt;
  return HeaderDecimal(text);
}

// What takes each chunk of a body: nothing to read on, or how the transfer ends.
using ChunkTaker = std::function<std::optional<DownloadState>(const char* data, std::size_t n)>;

// Reads the open answer's body, read sizes following the rate, and hands
// every chunk to `take`. A read that brings nothing asks the observer
// whether to stop; a body below the stall floor, or one that breaks off, is
// a transient failure. DownloadOk when the body has ended.
DownloadState PumpBody(IHttpTransport& t, IDownloadState& observer, const StallFloor& floor,
                       ByteBuffer& buffer, RequestFailure& failure, const ChunkTaker& take) {
  ReadSizer sizer;
  RateFloor rate(floor);
  for (;;) {
    const auto before = std::chrono::steady_clock::now();
    const std::int64_t n = t.Read(buffer.data(), sizer.Next());
    if (n == kReadNothingYet) {
      // Nothing arrived for a while: the observer may stop the transfer, and
      // a trickle below the floor ends it.
      if (observer.IsCancelled()) return DownloadCancelled;
      if (!rate.Holds(0)) return NetworkFailure(failure, true);
      continue;
    }
    if (n < 0) return NetworkFailure(failure, true);
    if (n == 0) return DownloadOk;
    sizer.Measured(static_cast<std::size_t>(n), std::chrono::steady_clock::now() - before);
    if (const std::optional<DownloadState> end = take(buffer.data(), static_cast<std::size_t>(n))) return *end;
    if (!rate.Holds(static_cast<std::uint64_t>(n))) return NetworkFailure(failure, true);
  }
}

// Receives the open answer's body and appends it to the file from `length`
// on (the file's length; it grows with every chunk written). The first
// `skip` body bytes are passed over (bytes the file already holds); the file
// never grows past `limit`: more bytes end the transfer with
// DownloadNetworkError, the file holding what came up to it. `received`
// counts the body bytes, skipped ones included. `reserve`, when given (a
// body that nothing bounds), is asked before each write: a write it refuses
// is not made, and the transfer ends with DownloadFileError. DownloadOk when
// the body has ended.
DownloadState ReceiveBody(IHttpTransport& t, IDownloadState& observer, LocalFile& file, IChunkSink* sink,
                          const StallFloor& floor, ByteBuffer& buffer, std::uint64_t total,
                          std::uint64_t& length, std::uint64_t& skip, std::optional<std::uint64_t> limit,
                          std::uint64_t& received, RequestFailure& failure, ReserveGuard* reserve = nullptr) {
  if (!file.SeekToEnd()) return DownloadFileError;
  return PumpBody(t, observer, floor, buffer, failure,
                  [&](const char* data, std::size_t chunk) -> std::optional<DownloadState> {
                    received += chunk;
                    if (skip > 0) {
                      const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip, chunk));
                      skip -= passed;
                      data += passed;
                      chunk -= passed;
                    }
                    // Never past the length expected: the bytes up to it are kept, the rest
                    // ends the transfer (a server that sends without end fills no disk).
                    const bool tooLong = limit && chunk > *limit - length;
                    if (tooLong) chunk = static_cast<std::size_t>(*limit - length);
                    if (chunk > 0) {
                      if (reserve != nullptr && !reserve->Allows(chunk)) return DownloadFileError;
                      if (!file.WriteAll(data, chunk)) return DownloadFileError;
                      failure.receivedData = true;
                      length += chunk;
                      if (sink != nullptr) sink->Feed(data, chunk);
                    }
                    if (tooLong) {
                      if (chunk > 0) observer.OnProgress(total, chunk);
                      // More than the answer announced (or the size): asking again brings the same.
                      return NetworkFailure(failure, false);
                    }
                    if (observer.IsCancelled()) return DownloadCancelled;
                    if (chunk > 0) observer.OnProgress(total, chunk);
                    return std::nullopt;
                  });
}

// A transfer whose size the caller does not know: a HEAD (or GET) learns it
// first, then a GET asks for the rest. A body that no answer bounds is
// written only while `reserve` allows it.
DownloadState TransferOfUnknownSize(IHttpTransport& t, IDownloadState& observer, const std::string& url,
                                    LocalFile& file, IChunkSink* sink, HeadSupport& head, const StallFloor& floor,
                                    ByteBuffer& buffer, RequestFailure& failure, ReserveGuard& reserve) {
  // First request: learn the size. Only a 2xx answer names it; any other
  // (an error page, say) leaves the size unknown, and the body request decides.
  if (!OpenSizeRequest(t, url, BuildRequestHeaders(0, 0), head)) return OpenFailure(t, failure);
  std::optional<std::uint64_t> size;
  {
    std::uint32_t status = 0;
    if (t.StatusCode(status) && SizeAnswer(status)) {
      failure.status = status;
      // The length of a compressed answer is not the file's size.
      if (!IdentityEncoded(t)) return NetworkFailure(failure, false);
      std::uint64_t length = 0;
      std::string text;
      if (t.QueryHeader(HttpHeader::ContentLength, text) != HeaderQuery::Absent) {
        if (const DownloadState st = QueryContentLength(t, length); st != DownloadOk) return st;
        size = length;
      }
    }
  }
  t.Close();

  std::uint64_t local = 0;
  if (!file.Length(local)) return DownloadFileError;

  if (size && *size != 0 && local == *size) {
    if (sink != nullptr) {
      sink->Reset();
      if (!FeedPrefix(file, local, *sink, buffer)) return DownloadFileError;
    }
    return DownloadOk;
  }
  // With a known size: the range from the local length to the size. Without
  // one: from the local length on, open-ended, so that a partial file is
  // continued, never thrown away; an empty one asks for the whole resource.
  const std::uint64_t rangeStart = local;
  const std::string headers = size                ? BuildRequestHeaders(rangeStart, *size)
                              : rangeStart != 0   ? BuildRequestHeaders(rangeStart, 0, true)
                                                  : BuildRequestHeaders(0, 0);
  if (!t.OpenGet(url, headers)) return OpenFailure(t, failure);
  std::uint32_t status = 0;
  if (!t.StatusCode(status)) return NetworkFailure(failure, true);
  failure.status = status;

  // Where the answer's bytes belong in the resource, and the length the file
  // may reach: the size learned, the end of the answer's range, or the
  // answer's start plus its Content-Length, whichever is smallest.
  std::uint64_t answerStart = 0;
  std::optional<std::uint64_t> limit = size;
  const auto bound = [&limit](std::uint64_t v) { limit = limit ? std::min(*limit, v) : v; };
  if (status == 206) {
    std::string text;
    if (t.QueryHeader(HttpHeader::ContentRange, text) != HeaderQuery::Present) return NetworkFailure(failure, false);
    const auto range = ParseContentRange(text);
    // A part that starts elsewhere than asked: without a size to check the
    // file against, its bytes are never cut or restarted.
    if (!range || range->first != rangeStart || range->last == UINT64_MAX) return NetworkFailure(failure, false);
    answerStart = range->first;
    bound(range->last + 1);
  } else if (status != 200) {
    return StatusFailure(t, status, failure);  // an error page never reaches the file
  }
  if (!IdentityEncoded(t)) return NetworkFailure(failure, false);

  // The body length the answer announces, when it names one.
  const std::optional<std::uint64_t> expected = AnnouncedLength(t);
  if (expected) {
    if (*expected > UINT64_MAX - answerStart) return NetworkFailure(failure, false);
    bound(answerStart + *expected);
  }

  // Bytes of a whole answer (200) that the partial file already holds, when
  // the size is unknown: read past, never written again.
  std::uint64_t skip = 0;
  if (sink != nullptr) sink->Reset();
  bool started = false;  // OnStart has been called
  if (answerStart != local) {
    if (size) {
      // A whole resource (200) of a known size after a partial file:
      // rewritten from the start. The observer hears it before the bytes go.
      observer.OnStart(*size, 0);
      started = true;
      if (!file.Truncate()) return DownloadFileError;
      local = 0;
    } else {
      skip = local;
    }
  }
  if (sink != nullptr && local != 0) {
    if (!FeedPrefix(file, local, *sink, buffer)) return DownloadFileError;
  }
  if (limit && local > *limit) return NetworkFailure(failure, false);

  if (!started) observer.OnStart(size.value_or(0), local);
  std::uint64_t received = 0;
  std::uint64_t length = local;
  const DownloadState r = ReceiveBody(t, observer, file, sink, floor, buffer, size.value_or(0), length, skip,
                                      limit, received, failure, limit ? nullptr : &reserve);
  if (r != DownloadOk) return r;
  // A body that ended before its announced length is a broken connection, not a complete file.
  if (expected && received != *expected) return NetworkFailure(failure, true);
  if (skip > 0) return NetworkFailure(failure, false);  // a whole answer shorter than the partial file
  return DownloadOk;
}

// A transfer of a resource whose size the caller knows: one GET for the
// bytes beyond the partial file, none when the file already holds them all.
DownloadState TransferOfKnownSize(IHttpTransport& t, IDownloadState& observer, const std::string& url,
                                  LocalFile& file, IChunkSink* sink, const StallFloor& floor,
                                  ByteBuffer& buffer, const std::uint64_t size, RequestFailure& failure) {
  std::uint64_t local = 0;
  if (!file.Length(local)) return DownloadFileError;

  // The partial file is emptied at most once per transfer: when it cannot be
  // a part of the resource of this size (it is longer), or when the server
  // names another size (the file changed there since the size was learned,
  // and the bytes kept may be of the earlier one).
  bool restarted = false;
  bool started = false;  // OnStart has been called
  const auto startAgain = [&]() {
    // The observer learns before the bytes go that they are gone, whether
    // or not anything is received after.
    observer.OnStart(size, 0);
    started = true;
    if (!file.Truncate()) return false;
    local = 0;
    restarted = true;
    if (sink != nullptr) sink->Reset();
    return true;
  };
  if (local > size && !startAgain()) return DownloadFileError;
  if (local == size) {
    if (sink != nullptr) {
      sink->Reset();
      if (local != 0 && !FeedPrefix(file, local, *sink, buffer)) return DownloadFileError;
    }
    return DownloadOk;
  }

  std::uint64_t answerStart = 0;
  std::optional<std::uint64_t> limit = size;
  std::optional<std::uint64_t> expected;
  for (;;) {
    // Always a range, also from byte 0: its answer names the resource's size
    // in Content-Range.
    if (!t.OpenGet(url, BuildRequestHeaders(local, 0, true))) return OpenFailure(t, failure);
    std::uint32_t status = 0;
    if (!t.StatusCode(status)) return NetworkFailure(failure, true);
    failure.status = status;

    // Whether the answer names another size than the one given: a range
    // that ends past it, another total, or a range the resource does not
    // reach (416: it is shorter than the partial file).
    bool otherSize = false;
    answerStart = 0;
    limit = size;
    const auto bound = [&limit](std::uint64_t v) { limit = std::min(*limit, v); };
    if (status == 206) {
      std::string text;
      if (t.QueryHeader(HttpHeader::ContentRange, text) != HeaderQuery::Present) return NetworkFailure(failure, false);
      const auto range = ParseContentRange(text);
      if (!range || range->last == UINT64_MAX) return NetworkFailure(failure, false);
      if (range->first != local) {
        // A part that starts elsewhere than asked: the server may have lost
        // track of the partial file's bytes. Asked once from byte 0; a
        // wrong start then (or when nothing was kept) is the server's way.
        if (restarted || local == 0) return NetworkFailure(failure, false);
        t.Close();
        if (!startAgain()) return DownloadFileError;
        continue;
      }
      answerStart = range->first;
      otherSize = range->last >= size || (range->total && *range->total != size);
      bound(range->last + 1);
    } else if (status == 416) {
      otherSize = true;
    } else if (status != 200) {
      return StatusFailure(t, status, failure);  // an error page never reaches the file
    }
    if (!otherSize) {
      if (!IdentityEncoded(t)) return NetworkFailure(failure, false);
      expected = AnnouncedLength(t);
      if (expected) {
        if (*expected > UINT64_MAX - answerStart) return NetworkFailure(failure, false);
        // A whole answer's length is the resource's size; a part's must end within it.
        otherSize = status == 200 ? *expected != size : answerStart + *expected > size;
        bound(answerStart + *expected);
      }
    }
    if (!otherSize) break;
    // Nothing kept, or already started again: the server's file is not the
    // one of this size.
    if (restarted || local == 0) return DownloadSizeError;
    t.Close();
    if (!startAgain()) return DownloadFileError;
  }

  if (sink != nullptr) sink->Reset();
  // A whole answer (200) to a range after a partial file: rewritten from
  // the start. The observer hears it before the bytes go.
  if (answerStart != local) {
    observer.OnStart(size, 0);
    started = true;
    if (!file.Truncate()) return DownloadFileError;
    local = 0;
  }
  if (sink != nullptr && local != 0) {
    if (!FeedPrefix(file, local, *sink, buffer)) return DownloadFileError;
  }
  if (!started) observer.OnStart(size, local);

  std::uint64_t received = 0;
  std::uint64_t skip = 0;
  std::uint64_t length = local;
  const DownloadState r =
      ReceiveBody(t, observer, file, sink, floor, buffer, size, length, skip, limit, received, failure);
  if (r != DownloadOk) return r;
  // A body that ended before its announced length, or before the size, is
  // a broken transfer: the next one continues from what the file holds.
  if (expected && received != *expected) return NetworkFailure(failure, true);
  if (length != size) return NetworkFailure(failure, true);
  return DownloadOk;
}

// Empties the partial file (which frees its space even where it cannot be
// deleted), then deletes it.
void DropPartialFile(LocalFile& file, const std::wstring& path) {
  file.Truncate();
  file.Close();
  RemoveOneFile(path);
}

}  // namespace

// The open answer's Retry-After in milliseconds, at most
// RetrySchedule::kMaxRetryAfterMs: seconds, or an HTTP date taken against
// the answer's own Date (the server's clock), or the system's clock when it
// names none. A date already past is no wait. Nothing when the answer names
// none or an unreadable one.
std::optional<std::uint32_t> AnswerRetryAfterMs(IHttpTransport& t) {
  constexpr std::uint64_t kMaxSeconds = RetrySchedule::kMaxRetryAfterMs / 1000;
  std::string text;
  if (t.QueryHeader(HttpHeader::RetryAfter, text) != HeaderQuery::Present) return std::nullopt;
  std::int64_t seconds = 0;
  if (const auto v = HeaderDecimal(text)) {
    seconds = static_cast<std::int64_t>(std::min<std::uint64_t>(*v, kMaxSeconds));
  } else {
    const auto at = ParseHttpDate(text);
    if (!at) return std::nullopt;
    std::optional<std::int64_t> now;
    std::string date;
    if (t.QueryHeader(HttpHeader::Date, date) == HeaderQuery::Present) now = ParseHttpDate(date);
    if (!now) {
      now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    }
    seconds = std::clamp<std::int64_t>(*at - *now, 0, static_cast<std::int64_t>(kMaxSeconds));
  }
  return static_cast<std::uint32_t>(seconds * 1000);
}

std::string BuildRequestHeaders(std::uint64_t rangeStart, std::uint64_t rangeEnd, bool openEnd) {
  std::string h(kLeadHeaders);
  if (openEnd) {
    h += "Range: bytes=" + std::to_string(rangeStart) + "-\r\n";
  } else if (rangeStart != 0 || rangeEnd != 0) {
    h += "Range: bytes=";
    h += std::to_string(rangeStart);
    h += '-';
    h += std::to_string(rangeEnd);
    h += "\r\n";
  }
  h += kTailHeaders;
  return h;
}

HttpDownloader::HttpDownloader(IHttpTransport& transport, const StallFloor& floor, IVolumeSpace& volumes)
    : m_transport(transport), m_floor(floor), m_volumes(volumes) {}

HttpDownloader::~HttpDownloader() = default;

DownloadState HttpDownloader::Download(IDownloadState* observer, const std::wstring& url,
                                       const std::wstring& localPath, IChunkSink* sink,
                                       std::optional<std::uint64_t> size) {
  IDownloadState& obs = observer != nullptr ? *observer : DummyDownloadState::Instance();
  m_fileFault = FileFault::None;
  m_failure = RequestFailure{};
  try {
    LocalFile file;
    if (!file.Open(localPath)) {
      m_fileFault = file.Fault();
      return DownloadFileError;
    }
    std::string asciiUrl;
    if (!UrlToAscii(url, asciiUrl)) return DownloadNetworkError;
    // One buffer for the downloader's life: allocating it anew per file
    // costs more than a small file's transfer.
    m_buffer.Reserve(kDownloadBufferSize);
    RequestCloser closer(m_transport);
    ReserveGuard reserve(m_volumes, localPath);
    const DownloadState result =
        size ? TransferOfKnownSize(m_transport, obs, asciiUrl, file, sink, m_floor, m_buffer, *size, m_failure)
             : TransferOfUnknownSize(m_transport, obs, asciiUrl, file, sink, m_head, m_floor, m_buffer, m_failure,
                                     reserve);
    if (result == DownloadFileError) {
      m_fileFault = reserve.Reached() ? FileFault::DiskFull : file.Fault();
      // Bytes of no known length that found no room: a next transfer would
      // only add to them.
      if (m_fileFault == FileFault::DiskFull && reserve.Watched()) DropPartialFile(file, localPath);
    }
    // Another size than the one expected: the same request brings it again.
    if (result == DownloadSizeError) m_failure.transient = false;
    return result;
  } catch (const std::bad_alloc&) {
    m_transport.Close();
    m_fileFault = FileFault::Other;
    return DownloadFileError;
  }
}

DownloadState HttpDownloader::FetchRange(IDownloadState* observer, const std::wstring& url, std::uint64_t first,
                                         std::uint64_t length, std::optional<std::uint64_t> total,
                                         const std::function<bool(const char*, std::size_t)>& onBytes,
                                         std::uint64_t* answeredTotal) {
  IDownloadState& obs = observer != nullptr ? *observer : DummyDownloadState::Instance();
  m_fileFault = FileFault::None;
  m_failure = RequestFailure{};
  if (length == 0 || first > UINT64_MAX - length) return NetworkFailure(m_failure, false);
  std::string asciiUrl;
  if (!UrlToAscii(url, asciiUrl)) return DownloadNetworkError;
  try {
    m_buffer.Reserve(kDownloadBufferSize);
    RequestCloser closer(m_transport);
    IHttpTransport& t = m_transport;
    if (!t.OpenGet(asciiUrl, BuildRequestHeaders(first, first + length - 1))) return OpenFailure(t, m_failure);
    std::uint32_t status = 0;
    if (!t.StatusCode(status)) return NetworkFailure(m_failure, true);
    m_failure.status = status;
    if (status != 206) {
      if (status == 200) return NetworkFailure(m_failure, false);
      return StatusFailure(t, status, m_failure);
    }
    std::string text;
    if (t.QueryHeader(HttpHeader::ContentRange, text) != HeaderQuery::Present) return NetworkFailure(m_failure, false);
    const auto range = ParseContentRange(text);
    if (!range || !range->total || range->first != first || range->last >= *range->total ||
        (total && *range->total != *total)) {
      return NetworkFailure(m_failure, false);
    }
    // The whole range, or the part of it the resource holds.
    const std::uint64_t last = std::min(first + length - 1, *range->total - 1);
    if (range->last != last) return NetworkFailure(m_failure, false);
    if (!IdentityEncoded(t)) return NetworkFailure(m_failure, false);
    const std::uint64_t want = last - first + 1;
    if (const auto announced = AnnouncedLength(t); announced && *announced != want) {
      return NetworkFailure(m_failure, false);
    }
    if (answeredTotal != nullptr) *answeredTotal = *range->total;

    std::uint64_t got = 0;
    const DownloadState r = PumpBody(
        t, obs, m_floor, m_buffer, m_failure, [&](const char* data, std::size_t chunk) -> std::optional<DownloadState> {
          const bool tooLong = chunk > want - got;
          if (tooLong) chunk = static_cast<std::size_t>(want - got);
          if (chunk > 0) {
            if (!onBytes(data, chunk)) {
              m_fileFault = FileFault::Other;
              return DownloadFileError;
            }
            m_failure.receivedData = true;
            got += chunk;
            obs.OnProgress(*range->total, chunk);
          }
          if (tooLong) return NetworkFailure(m_failure, false);
          if (obs.IsCancelled()) return DownloadCancelled;
          return std::nullopt;
        });
    if (r != DownloadOk) return r;
    if (got != want) return NetworkFailure(m_failure, true);
    return DownloadOk;
  } catch (const std::bad_alloc&) {
    m_transport.Close();
    m_fileFault = FileFault::Other;
    return DownloadFileError;
  }
}

DownloadState QueryRemoteSize(IHttpTransport& transport, const std::wstring& url, std::uint64_t& size,
                              HeadSupport* head, RequestFailure* failure) {
  RequestFailure local;
  RequestFailure& f = failure != nullptr ? *failure : local;
  f = RequestFailure{};
  std::string asciiUrl;
  if (!UrlToAscii(url, asciiUrl)) return DownloadNetworkError;
  HeadSupport ownHead;
  RequestCloser closer(transport);
  if (!OpenSizeRequest(transport, asciiUrl, std::string(), head != nullptr ? *head : ownHead)) {
    return OpenFailure(transport, f);
  }
  std::uint32_t status = 0;
  if (!transport.StatusCode(status)) return NetworkFailure(f, true);
  if (!SizeAnswer(status)) return StatusFailure(transport, status, f);
  f.status = status;
  return QueryContentLength(transport, size);
}

}  // namespace cv
