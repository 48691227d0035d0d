#include "download/manifest_fetch.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "download/http_downloader.h"
#include "download/http_headers.h"
#include "download/http_transport.h"
#include "download/retry.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"

namespace cv {
namespace {

// Transfers the body; false on any failure (the transport reports a body
// cut short as one) or once the deadline has passed, the file then being
// incomplete. `failure` says whether another try may do better.
bool CopyBody(IHttpTransport& transport, const std::wstring& path, std::chrono::steady_clock::time_point deadline,
              RequestFailure& failure) {
  std::ofstream out(ToFsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      failure.transient = true;  // a time-out
      return false;
    }
    const std::int64_t n = transport.Read(buf.data(), buf.size());
    if (n == kReadEnd) break;
    if (n == kReadNothingYet) continue;
    if (n < 0) {
      failure.transient = true;  // cut off, or silent for the receive time-out
      return false;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > kManifestMaxBytes) return false;
    out.write(buf.data(), static_cast<std::streamsize>(n));
    if (!out) return false;
    failure.receivedData = true;
  }
  out.close();
  return static_cast<bool>(out);
}

// One try of the fetch; `failure` says after a false whether another may do better.
bool FetchOnce(IHttpTransport& transport, const std::string& url, const std::wstring& path, std::uint32_t deadlineMs,
               RequestFailure& failure) {
  failure = RequestFailure{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  bool ok = false;
  if (!transport.OpenGet(url, "")) {
    // No connection or no answer in time; a redirect not followed comes back.
    failure.transient = !transport.OpenFailedOnRedirect();
  } else {
    std::uint32_t status = 0;
    if (!transport.StatusCode(status)) {
      failure.transient = true;
    } else if (status != 200) {
      failure.status = status;
      failure.transient = IsTransientStatus(status);
      if (failure.transient) failure.retryAfterMs = AnswerRetryAfterMs(transport);
    } else {
      failure.status = status;
      ok = CopyBody(transport, path, deadline, failure);
    }
    transport.Close();
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(ToFsPath(path), ec);
  }
  return ok;
}

// The tick of a schedule: milliseconds of the steady clock, wrapping like GetTickCount.
std::uint32_t SteadyTick() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string ManifestUrlText(const std::wstring& url) {
  std::string out;
  AppendUrlEscaped(out, WideToUtf8(url));
  return out;
}

bool FetchManifest(IHttpTransport& transport, const std::wstring& url, const std::wstring& path,
                   std::uint32_t deadlineMs, const RetryWait& wait) {
  const std::string text = ManifestUrlText(url);
  RetrySchedule schedule = RetrySchedule::OfTries(RandomDraw(), kManifestFetchTries);
  const RetryAttempt attempt = [&]() -> std::optional<RequestFailure> {
    RequestFailure failure;
    if (FetchOnce(transport, text, path, deadlineMs, failure)) return std::nullopt;
    return failure;
  };
  return RetryLoop(schedule, attempt, wait, SteadyTick) == RetryEnd::Done;
}

}  // namespace cv
