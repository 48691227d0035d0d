// The check of a server's answer to a request for a file's bytes, and how a
// failed request is marked for the retry rules (retry.h).
//
// An answer's bytes reach the file only when they can be the resource's own
// bytes at a known place: a 206 whose Content-Range starts where the request
// asked, or a 200 (the whole resource), never compressed, never longer than
// the size, the range's end or the announced length allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "download/http_transport.h"
#include "download/retry.h"
#include "download/transfer_result.h"

namespace cv {

// The head of an answer to a body request, as far as the check reads it.
struct AnswerHead {
  std::uint32_t status = 0;
  std::optional<std::string> contentRange;     // its Content-Range, when it names one
  std::optional<std::uint64_t> contentLength;  // its Content-Length, when it names a readable one
  bool identity = true;                        // no Content-Encoding but "identity" (http_headers.h)
};

// The head of the transport's open answer, whose status is `status`.
AnswerHead ReadAnswerHead(IHttpTransport& t, std::uint32_t status);

// What the request asked for: the resource's bytes from `from` on (the
// length of the partial file).
struct BodyAsk {
  std::uint64_t from = 0;
  // The resource's size, when known: it bounds the file.
  std::optional<std::uint64_t> size;
  // The answer must name `size`: another one (a range ending past it,
  // another total, a whole answer of another length, a 416) means the
  // resource changed since the size was learned.
  bool sizeMustMatch = false;
  // A range that starts elsewhere, or another size, may be asked for again
  // from byte 0 (the partial file emptied); otherwise it ends the transfer.
  bool mayRestart = false;
};

// What to do with an answer.
struct AnswerPlan {
  enum class Action {
    Write,      // write the body into the file as the fields below say
    Restart,    // empty the file and ask again from byte 0
    Refuse,     // an answer that cannot be taken and would come again: permanent
    Status,     // a status that is no answer with the file's bytes (retry.h decides)
    OtherSize,  // the resource is not of the size given: DownloadSizeError
  };
  Action action = Action::Refuse;
  // Write: the body's first byte is the resource's byte `start`; the file
  // may grow to `limit`; the body announces `expected` bytes.
  std::uint64_t start = 0;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> expected;
  // Write: the answer starts before the partial file's end (a whole answer
  // to a range). With a size known, the file is emptied and written anew
  // (`rewrite`); without one the partial file is never cut, and the first
  // `skip` body bytes, the ones it holds, are passed over.
  bool rewrite = false;
  std::uint64_t skip = 0;
};

// Checks an answer's head against what was asked.
AnswerPlan CheckBodyAnswer(const AnswerHead& head, const BodyAsk& ask);

// --- marking a failure -------------------------------------------------------

// A failure without an answer (none came, or it broke off: transient, no
// status) or with one that cannot be taken (not transient; its status kept).
inline TransferKind NetworkFailure(RequestFailure& failure, bool transient) {
  failure.transient = transient;
  if (transient) failure.status = 0;
  return DownloadNetworkError;
}

// The failure of a request answered with `status` (not one the transfer
// takes): transient or not as retry.h says; a transient one with the
// answer's Retry-After (a permanent one is not tried again at all).
TransferKind StatusFailure(IHttpTransport& t, std::uint32_t status, RequestFailure& failure);

// A request that could not be opened: no connection or no answer in time
// (transient), or a redirect not followed (asking again brings it back).
inline TransferKind OpenFailure(IHttpTransport& t, RequestFailure& failure) {
  return NetworkFailure(failure, !t.OpenFailedOnRedirect());
}

}  // namespace cv
