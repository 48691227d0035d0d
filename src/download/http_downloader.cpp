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
#include "platform/scope_guard.h"
#include "platform/text_encoding.h"

namespace cv {

TransferObserver::~TransferObserver() = default;
IChunkSink::~IChunkSink() = default;
IHttpTransport::~IHttpTransport() = default;

NullTransferObserver& NullTransferObserver::Instance() {
  static NullTransferObserver instance;
  return instance;
}

namespace {

constexpr std::string_view kLeadHeaders =
    "Accept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: multipart/form-data;\r\n";
constexpr std::string_view kTailHeaders =
    "UA-CPU: x86\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\n";

// The result of an operation, ended with `kind`.
TransferResult Ended(TransferResult& result, TransferKind kind) {
  result.kind = kind;
  return result;
}

// An operation ended by its local file (or by the memory for its buffer).
TransferResult FileFailure(TransferResult& result, FileFault fault) {
  result.fileFault = fault;
  return Ended(result, DownloadFileError);
}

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
TransferKind LearnSize(const BodySource& src, const std::string& url, HeadSupport& head,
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
      if (const TransferKind st = QueryContentLength(t, length); st != DownloadOk) return st;
      size = length;
    }
  }
  t.Close();
  return DownloadOk;
}

// Sends the request for the file's bytes and checks its answer against
// `ask`. DownloadOk with a plan to write the body or to start again;
// otherwise how the transfer ends, the failure marked.
TransferKind AskForBody(const BodySource& src, const std::string& url, const std::string& headers,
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
TransferKind TransferOfUnknownSize(const BodySource& src, const std::string& url, FileBody& body,
                                   HeadSupport& head, ReserveGuard& reserve) {
  std::optional<std::uint64_t> size;
  if (const TransferKind st = LearnSize(src, url, head, size); st != DownloadOk) return st;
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
  if (const TransferKind st = AskForBody(src, url, headers, BodyAsk{local, size}, plan); st != DownloadOk) {
    return st;
  }
  const TransferKind r = body.Receive(plan, size.value_or(0), plan.limit ? nullptr : &reserve);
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
TransferKind TransferOfKnownSize(const BodySource& src, const std::string& url, FileBody& body,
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
    const TransferKind st = AskForBody(src, url, BuildRequestHeaders(local, 0, true), ask, plan);
    if (st != DownloadOk) return st;
    if (plan.action == AnswerPlan::Action::Write) break;
    src.transport.Close();
    if (!body.StartAgain(size)) return DownloadFileError;
  }
  const TransferKind r = body.Receive(plan, size, nullptr);
  if (r != DownloadOk) return r;
  // A body that ended before the size is a broken transfer: the next one
  // continues from what the file holds.
  if (body.Length() != size) return NetworkFailure(src.failure, true);
  return DownloadOk;
}

// Checks the answer to a request for bytes [first, first + length) against
// the resource's `total` when given. DownloadOk: `resourceSize` is the size
// the answer names, `want` the bytes its body must bring.
TransferKind CheckPartAnswer(IHttpTransport& t, std::uint64_t first, std::uint64_t length,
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

TransferResult HttpDownloader::Download(TransferObserver* observer, const std::wstring& url,
                                        const std::wstring& localPath, IChunkSink* sink,
                                        std::optional<std::uint64_t> size) {
  TransferObserver& obs = observer != nullptr ? *observer : NullTransferObserver::Instance();
  TransferResult result;
  try {
    LocalFile file;
    if (!file.Open(localPath)) return FileFailure(result, file.Fault());
    std::string asciiUrl;
    if (!UrlToAscii(url, asciiUrl)) return Ended(result, DownloadNetworkError);
    // One buffer for the downloader's life: allocating it anew per file
    // costs more than a small file's transfer.
    m_buffer.Reserve(kDownloadBufferSize);
    const ScopeGuard closer([this] { m_transport.Close(); });
    ReserveGuard reserve(m_volumes, localPath);
    const BodySource src{m_transport, obs, m_floor, m_buffer, result.failure};
    FileBody body(src, file, sink);
    result.kind = size ? TransferOfKnownSize(src, asciiUrl, body, *size)
                       : TransferOfUnknownSize(src, asciiUrl, body, m_head, reserve);
    if (result.kind == DownloadFileError) {
      result.fileFault = reserve.Reached() ? FileFault::DiskFull : file.Fault();
      // Bytes of no known length that found no room: a next transfer would
      // only add to them.
      if (result.fileFault == FileFault::DiskFull && reserve.Watched()) DropPartialFile(file, localPath);
    }
    // Another size than the one expected: the same request brings it again.
    if (result.kind == DownloadSizeError) result.failure.transient = false;
    return result;
  } catch (const std::bad_alloc&) {
    m_transport.Close();
    return FileFailure(result, FileFault::Other);
  }
}

TransferResult HttpDownloader::FetchRange(TransferObserver* observer, const std::wstring& url, std::uint64_t first,
                                          std::uint64_t length, std::optional<std::uint64_t> total,
                                          const std::function<bool(const char*, std::size_t)>& onBytes,
                                          std::uint64_t* answeredTotal) {
  TransferObserver& obs = observer != nullptr ? *observer : NullTransferObserver::Instance();
  TransferResult result;
  RequestFailure& failure = result.failure;
  if (length == 0 || first > UINT64_MAX - length) return Ended(result, NetworkFailure(failure, false));
  std::string asciiUrl;
  if (!UrlToAscii(url, asciiUrl)) return Ended(result, DownloadNetworkError);
  try {
    m_buffer.Reserve(kDownloadBufferSize);
    const ScopeGuard closer([this] { m_transport.Close(); });
    IHttpTransport& t = m_transport;
    if (!t.OpenGet(asciiUrl, BuildRequestHeaders(first, first + length - 1))) {
      return Ended(result, OpenFailure(t, failure));
    }
    std::uint64_t resourceSize = 0;
    std::uint64_t want = 0;
    const TransferKind checked = CheckPartAnswer(t, first, length, total, failure, resourceSize, want);
    if (checked != DownloadOk) return Ended(result, checked);
    if (answeredTotal != nullptr) *answeredTotal = resourceSize;

    std::uint64_t got = 0;
    const BodySource src{t, obs, m_floor, m_buffer, failure};
    BodyReader reader(src);
    const TransferKind r = reader.Run([&](const char* data, std::size_t chunk) -> std::optional<TransferKind> {
      const bool tooLong = chunk > want - got;
      if (tooLong) chunk = static_cast<std::size_t>(want - got);
      if (chunk > 0) {
        if (!onBytes(data, chunk)) {
          result.fileFault = FileFault::Other;
          return DownloadFileError;
        }
        failure.receivedData = true;
        got += chunk;
        obs.OnProgress(resourceSize, chunk);
      }
      if (tooLong) return NetworkFailure(failure, false);
      if (obs.IsCancelled()) return DownloadCancelled;
      return std::nullopt;
    });
    if (r != DownloadOk) return Ended(result, r);
    if (got != want) return Ended(result, NetworkFailure(failure, true));
    return result;
  } catch (const std::bad_alloc&) {
    m_transport.Close();
    return FileFailure(result, FileFault::Other);
  }
}

TransferResult QueryRemoteSize(IHttpTransport& transport, const std::wstring& url, std::uint64_t& size,
                               HeadSupport* head) {
  TransferResult result;
  RequestFailure& f = result.failure;
  std::string asciiUrl;
  if (!UrlToAscii(url, asciiUrl)) return Ended(result, DownloadNetworkError);
  HeadSupport ownHead;
  const ScopeGuard closer([&transport] { transport.Close(); });
  if (!OpenSizeRequest(transport, asciiUrl, std::string(), head != nullptr ? *head : ownHead)) {
    return Ended(result, OpenFailure(transport, f));
  }
  std::uint32_t status = 0;
  if (!transport.StatusCode(status)) return Ended(result, NetworkFailure(f, true));
  if (!SizeAnswer(status)) return Ended(result, StatusFailure(transport, status, f));
  f.status = status;
  return Ended(result, QueryContentLength(transport, size));
}

}  // namespace cv
