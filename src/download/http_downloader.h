// HTTP range downloader: fetches one URL into one local file, resuming a
// partial file with a byte range.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "download/byte_buffer.h"
#include "download/http_transport.h"
#include "download/retry.h"
#include "download/transfer_observer.h"
#include "download/transfer_result.h"
#include "download/volume_reserve.h"
#include "platform/fs.h"

namespace cv {

// Size of the transfer buffer: the most one read asks for.
inline constexpr std::size_t kDownloadBufferSize = 524288;
// What the first read of a transfer asks for; later reads are sized by the
// rate measured so far (about a quarter of a second of data, 16 KiB to the
// whole buffer).
inline constexpr std::size_t kFirstReadSize = 64 * 1024;

// Whether a server has answered HEAD with 405 or 501; from then on sizes are
// asked with GET. Shared by the requests of one check or one download.
struct HeadSupport {
  std::atomic<bool> refused{false};
};

// The extra header block of a download request: the lead lines, then, when
// `rangeStart` or `rangeEnd` is not zero, "Range: bytes=<start>-<end>" (with
// `openEnd`: "Range: bytes=<start>-" whatever the values), then the tail lines.
std::string BuildRequestHeaders(std::uint64_t rangeStart, std::uint64_t rangeEnd, bool openEnd = false);

// A transfer that brings fewer than `bytesPerSecond` on average over a whole
// window of `windowMs` counts as stalled (DownloadNetworkError), however
// often single bytes arrive. windowMs 0: no floor.
struct StallFloor {
  std::uint64_t bytesPerSecond = 1024;
  std::uint32_t windowMs = 60000;
};

class HttpDownloader {
 public:
  // `volumes` tells the free space of the volumes written to (see
  // volume_reserve.h).
  explicit HttpDownloader(IHttpTransport& transport, const StallFloor& floor = StallFloor{},
                          IVolumeSpace& volumes = SystemVolumes());
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;
  ~HttpDownloader();

  // Fetches `url` (pure ASCII) into `localPath` (Windows form). A local file
  // that already holds part of the resource is completed with a ranged
  // request; one that holds all of it is left alone.
  //
  // `size`, when the caller knows the resource's size: one GET with
  // "Range: bytes=<local length>-" and nothing before it; no request at
  // all when the file already holds that many bytes (a resource of 0 bytes
  // needs none: the file is created empty). The answer must name that size
  // (Content-Range's total and end, or a whole answer's Content-Length);
  // one that names another (or a 416: the resource is shorter than the
  // partial file) means the resource changed since the size was learned,
  // and the bytes kept may be of the earlier one: the file is emptied (the
  // sink Reset, OnStart(size, 0)) and asked for from byte 0 once. Another
  // size then, or at once when nothing was kept (asking again would bring
  // the same answer), ends the transfer with DownloadSizeError, the file
  // empty. A partial file longer than the size is emptied the same way, and
  // so is one whose range answer starts elsewhere than asked (206 with
  // another first byte): asked from byte 0 once, a wrong start then ends
  // the transfer with DownloadNetworkError.
  // The file never grows past the size; a body that ends short of it is
  // DownloadNetworkError.
  //
  // No `size`: it comes from a 2xx answer to a first request (HEAD);
  // without one, a partial file is continued from its length (an
  // open-ended range, or past its bytes in a whole answer), never cut or
  // restarted. A body that then names no length either (no Content-Length,
  // no range's end) is written only while the volume keeps its reserve
  // (volume_reserve.h): reaching it ends the transfer with
  // DownloadFileError and FileFault::DiskFull, and so does a full disk in
  // such a transfer; either way the partial file is deleted, so that the
  // next transfer does not continue bytes of no known length.
  //
  // Either way the file never grows past the size, the end of the answer's
  // Content-Range or its Content-Length: more bytes end the transfer with
  // DownloadNetworkError, the file holding what came up to that length. A
  // read that brings nothing asks the observer at least once a second
  // whether to stop; a transfer below the stall floor ends with
  // DownloadNetworkError. Requests ask for the resource's own bytes
  // (Accept-Encoding: identity); an answer that still names another
  // Content-Encoding ends the transfer with DownloadNetworkError, the file
  // unchanged. `observer` may be null. `sink`, when given, is fed the bytes
  // the file holds (see IChunkSink).
  //
  // The result's `failure`, after DownloadNetworkError or
  // DownloadSizeError: no connection or answer, a time-out, a body that
  // broke off or ended short, a stall below the floor and the statuses
  // retry.h names (with their Retry-After) are transient; a size that
  // differs even after the restart from byte 0, a 416 or a wrong range
  // start that persists, any other status, a compressed answer, one whose
  // range or length cannot be right, permanent. Its `fileFault`, after
  // DownloadFileError: what kept the local file from being opened or
  // written.
  TransferResult Download(TransferObserver* observer, const std::wstring& url, const std::wstring& localPath,
                          IChunkSink* sink = nullptr, std::optional<std::uint64_t> size = std::nullopt);

  // Fetches bytes [first, first + length) of `url` with one ranged GET and
  // hands them in order to `onBytes` (false from it ends the fetch with
  // DownloadFileError, FileFault::Other). The answer must be a 206 for
  // exactly that range (or, for a range that reaches past the resource's
  // end, up to its end) that names the resource's size: `total`, when
  // given, must be it; `answeredTotal`, when given, receives it. A whole
  // answer (200: the server ignores ranges), a part of another range or
  // size, a compressed body or more bytes than the range are permanent
  // failures (the result's failure.status is the answer's); no answer, a
  // broken or short body, a stall and the statuses retry.h names are
  // transient. The observer's OnProgress counts every byte handed on;
  // OnStart is not called. `observer` may be null.
  TransferResult FetchRange(TransferObserver* observer, const std::wstring& url, std::uint64_t first,
                            std::uint64_t length, std::optional<std::uint64_t> total,
                            const std::function<bool(const char*, std::size_t)>& onBytes,
                            std::uint64_t* answeredTotal = nullptr);

 private:
  IHttpTransport& m_transport;
  StallFloor m_floor;
  IVolumeSpace& m_volumes;
  HeadSupport m_head;
  ByteBuffer m_buffer;  // the transfer buffer, allocated on first use
};

// Asks the server for the size of `url` with one HEAD request (a GET, whose
// body is not read, once `head` says the server refuses HEAD; no `head`: for
// this query alone). DownloadOk: `size` holds the Content-Length, or is left
// as it was when the answer names none. DownloadSizeError: the length cannot
// be read; `size` is 0. DownloadNetworkError: no answer, or a status that is
// not 2xx (or is 206: a part is not the size). The result's `failure` says
// after a DownloadNetworkError whether the query is worth asking again, and
// when (see retry.h); its status is the answer's, also on success.
TransferResult QueryRemoteSize(IHttpTransport& transport, const std::wstring& url, std::uint64_t& size,
                               HeadSupport* head = nullptr);

}  // namespace cv
