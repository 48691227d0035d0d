#include "download/http_downloader.h"

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <string_view>

#include "download/answer_check.h"
#include "download/body_reader.h"
#include "download/http_headers.h"
#include "download/local_file.h"
#include "download/volume_reserve.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"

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

// An answer to the size request that names the size: 2xx, but not a part of it (206).
bool SizeAnswer(std::uint32_t status) { return status >= 200 && status < 300 && status != 206; }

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

// Empties the partial file (which frees its space even where it cannot be
// deleted), then deletes it.
void DropPartialFile(LocalFile& file, const std::wstring& path) {
  file.Truncate();
  file.Close();
  RemoveOneFile(path);
}

// The first request of a transfer whose size the caller does not know:
// learns the size. Only a 2xx answer names it; any other (an error page,
// say) leaves `size` unknown, and the body request decides.
DownloadState LearnSize(const BodySource& src, const std::string& url, HeadSupport& head,
                        std::optional<std::uint64_t>& size) {
  IHttpTransport& t = src.transport;
  if (!OpenSizeRequest(t, url, BuildRequestHeaders(0, 0), head)) return OpenFailure(t, src.failure);
  std::uint32_t status = 0;
  if (t.StatusCode(status) && SizeAnswer(status)) {
    src.failure.status = status;
    // The length of a compressed answer is not the file's size.
    if (!IdentityEncoded(t)) return NetworkFailure(src.failure, false);
    std::uint64_t length = 0;
    std::string text;
    if (t.QueryHeader(HttpHeader::ContentLength, text) != HeaderQuery::Absent) {
      if (const DownloadState st = QueryContentLength(t, length); st != DownloadOk) return st;
      size = length;
    }
  }
  t.Close();
  return DownloadOk;
}

// Sends the request for the file's bytes and checks its answer against
// `ask`. DownloadOk with a plan to write the body or to start again;
// otherwise how the transfer ends, the failure marked.
DownloadState AskForBody(const BodySource& src, const std::string& url, const std::string& headers,
                         const BodyAsk& ask, AnswerPlan& plan) {
  IHttpTransport& t = src.transport;
  if (!t.OpenGet(url, headers)) return OpenFailure(t, src.failure);
  std::uint32_t status = 0;
  if (!t.StatusCode(status)) return NetworkFailure(src.failure, true);
  src.failure.status = status;
  plan = CheckBodyAnswer(ReadAnswerHead(t, status), ask);
  switch (plan.action) {
    case AnswerPlan::Action::Write:
    case AnswerPlan::Action::Restart:
      return DownloadOk;
    case AnswerPlan::Action::Status:
      return StatusFailure(t, status, src.failure);
    case AnswerPlan::Action::OtherSize:
      return DownloadSizeError;
    case AnswerPlan::Action::Refuse:
      break;
  }
  return NetworkFailure(src.failure, false);
}

// A transfer whose size the caller does not know: a HEAD (or GET) learns it
// first, then a GET asks for the rest. A body that no answer bounds is
// written only while `reserve` allows it.
DownloadState TransferOfUnknownSize(const BodySource& src, const std::string& url, FileBody& body,
                                    HeadSupport& head, ReserveGuard& reserve) {
  std::optional<std::uint64_t> size;
  if (const DownloadState st = LearnSize(src, url, head, size); st != DownloadOk) return st;
  if (!body.Measure()) return DownloadFileError;
  const std::uint64_t local = body.Length();
  if (size && *size != 0 && local == *size) return body.FeedKept() ? DownloadOk : DownloadFileError;

  // With a known size: the range from the local length to the size. Without
  // one: from the local length on, open-ended, so that a partial file is
  // continued, never thrown away; an empty one asks for the whole resource.
  const std::string headers = size         ? BuildRequestHeaders(local, *size)
                              : local != 0 ? BuildRequestHeaders(local, 0, true)
                                           : BuildRequestHeaders(0, 0);
  AnswerPlan plan;
  if (const DownloadState st = AskForBody(src, url, headers, BodyAsk{local, size}, plan); st != DownloadOk) {
    return st;
  }
  const DownloadState r = body.Receive(plan, size.value_or(0), plan.limit ? nullptr : &reserve);
  if (r != DownloadOk) return r;
  if (body.SkipLeft() > 0) return NetworkFailure(src.failure, false);  // a whole answer shorter than the partial file
  return DownloadOk;
}

// A transfer of a resource whose size the caller knows: one GET for the
// bytes beyond the partial file, none when the file already holds them all.
//
// The partial file is emptied at most once per transfer: when it cannot be
// a part of the resource of this size (it is longer), when the server names
// another size (the file changed there since the size was learned, and the
// bytes kept may be of the earlier one), or when its range starts elsewhere
// than asked. Nothing kept, or already started again: the server's file is
// not the one of this size.
DownloadState TransferOfKnownSize(const BodySource& src, const std::string& url, FileBody& body,
                                  const std::uint64_t size) {
  if (!body.Measure()) return DownloadFileError;
  if (body.Length() > size && !body.StartAgain(size)) return DownloadFileError;
  if (body.Length() == size) return body.FeedKept() ? DownloadOk : DownloadFileError;

  AnswerPlan plan;
  for (;;) {
    const std::uint64_t local = body.Length();
    const BodyAsk ask{local, size, true, !body.Restarted() && local != 0};
    // Always a range, also from byte 0: its answer names the resource's size
    // in Content-Range.
    const DownloadState st = AskForBody(src, url, BuildRequestHeaders(local, 0, true), ask, plan);
    if (st != DownloadOk) return st;
    if (plan.action == AnswerPlan::Action::Write) break;
    src.transport.Close();
    if (!body.StartAgain(size)) return DownloadFileError;
  }
  const DownloadState r = body.Receive(plan, size, nullptr);
  if (r != DownloadOk) return r;
  // A body that ended before the size is a broken transfer: the next one
  // continues from what the file holds.
  if (body.Length() != size) return NetworkFailure(src.failure, true);
  return DownloadOk;
}

// Checks the answer to a request for bytes [first, first + length) against
// the resource's `total` when given. DownloadOk: `resourceSize` is the size
// the answer names, `want` the bytes its body must bring.
DownloadState CheckPartAnswer(IHttpTransport& t, std::uint64_t first, std::uint64_t length,
                              std::optional<std::uint64_t> total, RequestFailure& failure,
                              std::uint64_t& resourceSize, std::uint64_t& want) {
  std::uint32_t status = 0;
  if (!t.StatusCode(status)) return NetworkFailure(failure, true);
  failure.status = status;
  if (status != 206) {
    if (status == 200) return NetworkFailure(failure, false);
    return StatusFailure(t, status, failure);
  }
  const std::optional<std::string> text = ContentRangeText(t);
  if (!text) return NetworkFailure(failure, false);
  const auto range = ParseContentRange(*text);
  if (!range || !range->total || range->first != first || range->last >= *range->total ||
      (total && *range->total != *total)) {
    return NetworkFailure(failure, false);
  }
  // The whole range, or the part of it the resource holds.
  const std::uint64_t last = std::min(first + length - 1, *range->total - 1);
  if (range->last != last) return NetworkFailure(failure, false);
  if (!IdentityEncoded(t)) return NetworkFailure(failure, false);
  want = last - first + 1;
  if (const auto announced = AnnouncedLength(t); announced && *announced != want) {
    return NetworkFailure(failure, false);
  }
  resourceSize = *range->total;
  return DownloadOk;
}

}  // namespace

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
    const BodySource src{m_transport, obs, m_floor, m_buffer, m_failure};
    FileBody body(src, file, sink);
    const DownloadState result = size ? TransferOfKnownSize(src, asciiUrl, body, *size)
                                      : TransferOfUnknownSize(src, asciiUrl, body, m_head, reserve);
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
    std::uint64_t resourceSize = 0;
    std::uint64_t want = 0;
    const DownloadState checked = CheckPartAnswer(t, first, length, total, m_failure, resourceSize, want);
    if (checked != DownloadOk) return checked;
    if (answeredTotal != nullptr) *answeredTotal = resourceSize;

    std::uint64_t got = 0;
    const BodySource src{t, obs, m_floor, m_buffer, m_failure};
    BodyReader reader(src);
    const DownloadState r = reader.Run([&](const char* data, std::size_t chunk) -> std::optional<DownloadState> {
      const bool tooLong = chunk > want - got;
      if (tooLong) chunk = static_cast<std::size_t>(want - got);
      if (chunk > 0) {
        if (!onBytes(data, chunk)) {
          m_fileFault = FileFault::Other;
          return DownloadFileError;
        }
        m_failure.receivedData = true;
        got += chunk;
        obs.OnProgress(resourceSize, chunk);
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
