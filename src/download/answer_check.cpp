#include "download/answer_check.h"

#include <algorithm>

#include "download/http_headers.h"

namespace cv {
namespace {

using Action = AnswerPlan::Action;

AnswerPlan Ends(Action action) {
  AnswerPlan plan;
  plan.action = action;
  return plan;
}

// A wrong start or another size: asked again from byte 0 when the request
// allows it, otherwise `otherwise`.
AnswerPlan AskAgainOr(const BodyAsk& ask, Action otherwise) {
  return Ends(ask.mayRestart ? Action::Restart : otherwise);
}

}  // namespace

AnswerHead ReadAnswerHead(IHttpTransport& t, std::uint32_t status) {
  AnswerHead head;
  head.status = status;
  // Of another status nothing but the status is taken.
  if (status != 200 && status != 206) return head;
  head.contentRange = ContentRangeText(t);
  head.contentLength = AnnouncedLength(t);
  head.identity = IdentityEncoded(t);
  return head;
}

AnswerPlan CheckBodyAnswer(const AnswerHead& head, const BodyAsk& ask) {
  // Where the answer's bytes belong in the resource, and the length the file
  // may reach: the size, the end of the answer's range, or the answer's
  // start plus its Content-Length, whichever is smallest.
  AnswerPlan plan;
  plan.limit = ask.size;
  const auto bound = [&plan](std::uint64_t v) { plan.limit = plan.limit ? std::min(*plan.limit, v) : v; };
  if (head.status == 206) {
    if (!head.contentRange) return Ends(Action::Refuse);
    const auto range = ParseContentRange(*head.contentRange);
    if (!range || range->last == UINT64_MAX) return Ends(Action::Refuse);
    // A part that starts elsewhere than asked: the server may have lost
    // track of the partial file's bytes.
    if (range->first != ask.from) return AskAgainOr(ask, Action::Refuse);
    plan.start = range->first;
    if (ask.sizeMustMatch && (range->last >= *ask.size || (range->total && *range->total != *ask.size))) {
      return AskAgainOr(ask, Action::OtherSize);
    }
    bound(range->last + 1);
  } else if (head.status == 416 && ask.sizeMustMatch) {
    return AskAgainOr(ask, Action::OtherSize);  // the resource is shorter than the partial file
  } else if (head.status != 200) {
    return Ends(Action::Status);  // an error page never reaches the file
  }
  if (!head.identity) return Ends(Action::Refuse);

  plan.expected = head.contentLength;
  if (plan.expected) {
    if (*plan.expected > UINT64_MAX - plan.start) return Ends(Action::Refuse);
    // A whole answer's length is the resource's size; a part's must end within it.
    if (ask.sizeMustMatch &&
        (head.status == 200 ? *plan.expected != *ask.size : plan.start + *plan.expected > *ask.size)) {
      return AskAgainOr(ask, Action::OtherSize);
    }
    bound(plan.start + *plan.expected);
  }
  if (plan.start != ask.from) {
    if (ask.size) {
      plan.rewrite = true;
    } else {
      plan.skip = ask.from;
    }
  }
  // A whole answer shorter than the partial file it would continue.
  if (!plan.rewrite && plan.limit && ask.from > *plan.limit) return Ends(Action::Refuse);
  plan.action = Action::Write;
  return plan;
}

TransferKind StatusFailure(IHttpTransport& t, std::uint32_t status, RequestFailure& failure) {
  failure.status = status;
  failure.transient = IsTransientStatus(status);
  if (failure.transient) failure.retryAfterMs = AnswerRetryAfterMs(t);
  return DownloadNetworkError;
}

}  // namespace cv
