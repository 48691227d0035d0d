// The downloader case table (test_server.h), the size query's table, and the
// checks of one transport serving many requests or waiting on a held-back
// answer: the same runners for the native and the Windows tests, so that
// every transport is held to exactly the same checks. Also the recorders and file
// helpers both test programs use.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/http_downloader.h"
#include "tests/native/test_server.h"

namespace cvtest {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An ASCII address as the downloader takes it.
inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

struct RecordingObserver : cv::TransferObserver {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> starts;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  int cancelAfter = -1;  // answer true to this many-th IsCancelled (1-based); -1 never
  int asked = 0;
  // When not zero: answer true once this long has passed since OnStart.
  std::chrono::milliseconds cancelAfterTime{0};
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point cancelledAt;  // when true was first answered
  void OnStart(std::uint64_t total, std::uint64_t local) override {
    starts.emplace_back(total, local);
    started = std::chrono::steady_clock::now();
  }
  void OnProgress(std::uint64_t total, std::uint64_t chunk) override { progress.emplace_back(total, chunk); }
  bool IsCancelled() override {
    bool stop = ++asked == cancelAfter;
    if (cancelAfterTime.count() != 0 && !starts.empty() &&
        std::chrono::steady_clock::now() - started >= cancelAfterTime) {
      stop = true;
    }
    if (stop && cancelledAt == std::chrono::steady_clock::time_point{}) cancelledAt = std::chrono::steady_clock::now();
    return stop;
  }
  std::uint64_t ProgressBytes() const {
    std::uint64_t n = 0;
    for (const auto& p : progress) n += p.second;
    return n;
  }
};

struct RecordingSink : cv::IChunkSink {
  std::string bytes;
  int resets = 0;
  void Reset() override {
    ++resets;
    bytes.clear();
  }
  void Feed(const void* data, std::size_t n) override { bytes.append(static_cast<const char*>(data), n); }
};

// What a failed transfer's result should say of its failure.
struct ExpectedFailure {
  bool transient;
  std::uint32_t status;
  std::optional<std::uint32_t> retryAfterMs;
  bool receivedData;
};

inline void ExpectFailure(const cv::RequestFailure& got, const ExpectedFailure& want) {
  EXPECT_EQ(got.transient, want.transient);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.retryAfterMs, want.retryAfterMs);
  EXPECT_EQ(got.receivedData, want.receivedData);
}

// Runs one case: the server at `url` serves the folder `root`; the partial
// file is made in `local`. `failure`, when given: what the result says of
// its failure after a transfer that failed.
inline void RunDownloadCase(const DownloadCase& c, const std::filesystem::path& root, const std::string& url,
                            const std::filesystem::path& local, const ExpectedFailure* failure = nullptr) {
  namespace fs = std::filesystem;
  const std::string remote = cvtest::TestContent(c.remoteBytes, 7);
  const std::string urlPath = std::string("/cases/") + c.name + ".bin";
  WriteAll(root / "cases" / (std::string(c.name) + ".bin"), remote);

  const fs::path file = local / "file.bin.tmp";
  std::string before;
  switch (c.local) {
    case LocalStart::None: break;
    case LocalStart::Empty: WriteAll(file, ""); break;
    case LocalStart::Prefix: before = remote.substr(0, c.localBytes); WriteAll(file, before); break;
    case LocalStart::Garbage: before = cvtest::TestContent(c.localBytes, 99); WriteAll(file, before); break;
  }
  ASSERT_TRUE(cvtest::SetFaults(url, c.faults));

  cv::HttpTimeouts timeouts;
  if (c.receiveMs != 0) timeouts.receiveMs = c.receiveMs;
  auto transport = cv::MakeHttpTransport(timeouts);
  cv::StallFloor floor;
  if (c.floorWindowMs != 0) floor.windowMs = c.floorWindowMs;
  cv::HttpDownloader dl(*transport, floor);
  RecordingObserver obs;
  obs.cancelAfterTime = std::chrono::milliseconds(c.cancelAfterMs);
  RecordingSink sink;
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> given;
  if (c.givenSize >= 0) given = static_cast<std::uint64_t>(c.givenSize);
  const cv::TransferResult result = dl.Download(&obs, W(url + urlPath), file.wstring(), &sink, given);
  const cv::TransferKind st = result.kind;
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  EXPECT_EQ(st, c.expected);
  if (failure != nullptr && (st == cv::DownloadNetworkError || st == cv::DownloadSizeError)) {
    ExpectFailure(result.failure, *failure);
  }
  // Without a given size, the size request is a HEAD (a GET after a refusal),
  // then one GET for the body; with one, only GETs for the body.
  const auto sent = cvtest::RequestsFor(url, urlPath);
  ASSERT_EQ(cvtest::Methods(sent), c.methods);
  for (const auto& q : sent) {  // every request carries the block; the transport adds no encoding of its own
    const std::size_t at = q.headers.find("Range:");
    const std::string range = at == std::string::npos ? std::string() : q.headers.substr(at, q.headers.find("\r\n", at) - at);
    EXPECT_NE(q.headers.find(cvtest::ExpectedBlock(range.c_str())), std::string::npos) << q.headers;
    EXPECT_NE(q.headers.find("User-Agent: Cv_Download\r\n"), std::string::npos) << q.headers;
    EXPECT_EQ(q.headers.find("Accept-Encoding:"), q.headers.rfind("Accept-Encoding:")) << q.headers;
  }
  if (c.rangeLine != nullptr) {
    const std::string& last = sent.back().headers;
    EXPECT_NE(last.find(cvtest::ExpectedBlock(c.rangeLine)), std::string::npos) << last;
    if (*c.rangeLine == '\0') EXPECT_EQ(last.find("Range:"), std::string::npos) << last;
  }
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    if (given) {
      EXPECT_EQ(sent[i].method, "GET");
    } else {
      EXPECT_EQ(sent[i].headers.find("Range:"), std::string::npos) << "only the body request asks for a range";
    }
  }

  const std::string after = ReadAll(file);
  switch (c.outcome) {
    case Outcome::Whole: EXPECT_TRUE(after == remote) << after.size(); break;
    case Outcome::Unchanged: EXPECT_TRUE(after == before) << after.size(); break;
    case Outcome::Empty: EXPECT_TRUE(fs::exists(file)); EXPECT_EQ(after.size(), 0u); break;
    case Outcome::Head: EXPECT_TRUE(after == remote.substr(0, c.keptBytes)) << after.size(); break;
    case Outcome::SomePrefix:
      EXPECT_LT(after.size(), remote.size());
      EXPECT_TRUE(after == remote.substr(0, after.size())) << after.size();
      break;
  }
  if (given) EXPECT_LE(after.size(), *given) << "never longer than the size given";

  if (c.observed) {
    const bool sized = std::string(c.faults).find("chunked") == std::string::npos && !c.sizeUnknown;
    ASSERT_EQ(obs.starts.size(), 1u);
    EXPECT_EQ(obs.starts[0].first, given ? *given : sized ? c.remoteBytes : 0u);
    EXPECT_EQ(obs.starts[0].second, c.startLocal);
    EXPECT_EQ(obs.ProgressBytes(), after.size() - c.startLocal);
  } else {
    EXPECT_TRUE(obs.starts.empty());
    EXPECT_TRUE(obs.progress.empty());
  }
  if (st == cv::DownloadOk) {
    EXPECT_TRUE(sink.bytes == after) << sink.bytes.size() << " fed, file " << after.size();
    EXPECT_GE(sink.resets, 1) << "the sink is Reset before it is fed (an empty file: the digest of nothing)";
  }
  if (c.receiveMs != 0) EXPECT_LT(seconds, 3.5) << "the stall must end at the receive time-out";
  if (c.floorWindowMs != 0) EXPECT_LT(seconds, c.floorWindowMs / 1000.0 + 4) << "the floor ends a trickle";
  if (c.cancelAfterMs != 0) {
    ASSERT_NE(obs.cancelledAt, std::chrono::steady_clock::time_point{}) << "the observer was never asked";
    EXPECT_LT(seconds, c.cancelAfterMs / 1000.0 + 3.0) << "a stop must be answered within about a second";
  }
}

// --- failures worth another try, and those that are not --------------------

// A transfer that fails (or recovers within itself), and what its failure says.
struct FailureCase {
  DownloadCase transfer;
  ExpectedFailure failure;
};

inline void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.transfer.name; }

// An error page answering the body request of a transfer that learns its size
// (HEAD, then a GET of the whole 5000 bytes); the file stays empty.
constexpr DownloadCase ErrorPage(const char* name, const char* faults) {
  return {.name = name, .remoteBytes = 5000, .local = LocalStart::Empty, .faults = faults, .expected = 1,
          .methods = "HEAD GET", .rangeLine = "Range: bytes=0-5000", .outcome = Outcome::Unchanged};
}
// The same with a size given: one GET from the partial file's 1000 bytes on.
constexpr DownloadCase GivenSizeErrorPage(const char* name, const char* faults) {
  return {.name = name, .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000, .faults = faults,
          .expected = 1, .methods = "GET", .rangeLine = "Range: bytes=1000-", .outcome = Outcome::Unchanged,
          .givenSize = 5000};
}

// The HTTP dates of the Retry-After cases: 30 s after the server's own Date.
#define CV_SERVER_NOW "Sun, 06 Nov 1994 08:49:37 GMT"
#define CV_SERVER_NOW_30 "Sun, 06 Nov 1994 08:50:07 GMT"

// clang-format off
inline const FailureCase kFailureCases[] = {
  // Statuses: the ones retry.h names are transient, every other permanent.
  {ErrorPage("Fail408", R"([{"path":"*","when_range":true,"status":408}])"), {true, 408, std::nullopt, false}},
  {ErrorPage("Fail429", R"([{"path":"*","when_range":true,"status":429}])"), {true, 429, std::nullopt, false}},
  {ErrorPage("Fail500", R"([{"path":"*","when_range":true,"status":500}])"), {true, 500, std::nullopt, false}},
  {ErrorPage("Fail502", R"([{"path":"*","when_range":true,"status":502}])"), {true, 502, std::nullopt, false}},
  {ErrorPage("Fail503", R"([{"path":"*","when_range":true,"status":503}])"), {true, 503, std::nullopt, false}},
  {ErrorPage("Fail504", R"([{"path":"*","when_range":true,"status":504}])"), {true, 504, std::nullopt, false}},
  {ErrorPage("Fail403", R"([{"path":"*","when_range":true,"status":403}])"), {false, 403, std::nullopt, false}},
  {ErrorPage("Fail404", R"([{"path":"*","when_range":true,"status":404}])"), {false, 404, std::nullopt, false}},
  {ErrorPage("Fail410", R"([{"path":"*","when_range":true,"status":410}])"), {false, 410, std::nullopt, false}},
  {ErrorPage("Fail501", R"([{"path":"*","when_range":true,"status":501}])"), {false, 501, std::nullopt, false}},
  {GivenSizeErrorPage("FailGivenSize503", R"([{"path":"*","status":503}])"), {true, 503, std::nullopt, false}},
  {GivenSizeErrorPage("FailGivenSize404", R"([{"path":"*","status":404}])"), {false, 404, std::nullopt, false}},
  // Retry-After: seconds, capped; an HTTP date against the answer's Date, or the system's clock.
  {ErrorPage("RetryAfterSeconds", R"([{"path":"*","when_range":true,"status":503,"retry_after":"7"}])"),
   {true, 503, 7000u, false}},
  {ErrorPage("RetryAfterSecondsCapped", R"([{"path":"*","when_range":true,"status":429,"retry_after":"3600"}])"),
   {true, 429, 60000u, false}},
  {ErrorPage("RetryAfterDateAgainstServerDate", R"([{"path":"*","when_range":true,"status":503,"retry_after":")"
                 CV_SERVER_NOW_30 R"(","date":")" CV_SERVER_NOW R"("}])"),
   {true, 503, 30000u, false}},
  {ErrorPage("RetryAfterDatePastWithoutServerDate", R"([{"path":"*","when_range":true,"status":503,"retry_after":")"
                 CV_SERVER_NOW_30 R"("}])"),
   {true, 503, 0u, false}},
  {ErrorPage("RetryAfterDateFarAheadCapped", R"([{"path":"*","when_range":true,"status":503,"retry_after":"Fri, 01 Jan 2100 00:00:00 GMT"}])"),
   {true, 503, 60000u, false}},
  {ErrorPage("RetryAfterUnreadableIsNone", R"([{"path":"*","when_range":true,"status":503,"retry_after":"soon"}])"),
   {true, 503, std::nullopt, false}},
  {GivenSizeErrorPage("RetryAfterGivenSize", R"([{"path":"*","status":502,"retry_after":"2"}])"),
   {true, 502, 2000u, false}},
  // A body that broke off, fell silent or trickled: transient, with the bytes that came.
  {{.name = "FailDropped", .remoteBytes = 50000, .local = LocalStart::Empty,
    .faults = R"([{"path":"*","when_range":true,"drop_after":20000}])", .expected = 1, .methods = "HEAD GET",
    .rangeLine = "Range: bytes=0-50000", .outcome = Outcome::Head, .keptBytes = 20000, .observed = true},
   {true, 0, std::nullopt, true}},
  {{.name = "FailDroppedBeforeTheBody", .remoteBytes = 50000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","when_range":true,"drop_after":0}])", .expected = 1, .methods = "HEAD GET",
    .rangeLine = "Range: bytes=1000-50000", .outcome = Outcome::Head, .keptBytes = 1000, .startLocal = 1000,
    .observed = true},
   {true, 0, std::nullopt, false}},
  {{.name = "FailGivenSizeDropped", .remoteBytes = 50000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","drop_after":20000}])", .expected = 1, .methods = "GET", .rangeLine = "Range: bytes=1000-",
    .outcome = Outcome::Head, .keptBytes = 21000, .startLocal = 1000, .observed = true, .givenSize = 50000},
   {true, 0, std::nullopt, true}},
  {{.name = "FailChunkedCutOff", .remoteBytes = 5000, .local = LocalStart::Empty,
    .faults = R"([{"path":"*","chunked":true,"drop_after":2000}])", .expected = 1, .methods = "GET",
    .rangeLine = "Range: bytes=0-", .outcome = Outcome::Head, .keptBytes = 2000, .observed = true,
    .givenSize = 5000},
   {true, 0, std::nullopt, true}},
  {{.name = "FailGivenSizeBodyEndsShort", .remoteBytes = 5000, .local = LocalStart::Empty,
    .faults = R"([{"path":"*","ignore_range":true,"chunked":true}])", .expected = 1, .methods = "GET",
    .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true, .givenSize = 6000},
   {true, 0, std::nullopt, true}},
  {{.name = "FailStalled", .remoteBytes = 50000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","when_range":true,"stall":4,"stall_after":3000}])", .expected = 1,
    .methods = "HEAD GET", .rangeLine = "Range: bytes=1000-50000", .outcome = Outcome::Head, .keptBytes = 4000,
    .receiveMs = 1000, .startLocal = 1000, .observed = true},
   {true, 0, std::nullopt, true}},
  {{.name = "FailBelowTheFloor", .remoteBytes = 5000, .local = LocalStart::Empty,
    .faults = R"([{"path":"*","when_range":true,"drip":0.3,"drip_after":10}])", .expected = 1, .methods = "HEAD GET",
    .rangeLine = "Range: bytes=0-5000", .outcome = Outcome::SomePrefix, .observed = true, .floorWindowMs = 2500},
   {true, 0, std::nullopt, true}},
  // Answers that asking again would bring back: permanent.
  {{.name = "FailCompressed", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","when_range":true,"content_encoding":"gzip"}])", .expected = 1, .methods = "HEAD GET",
    .rangeLine = "Range: bytes=1000-5000", .outcome = Outcome::Unchanged},
   {false, 206, std::nullopt, false}},
  {{.name = "FailUnreadableSize", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","method":"HEAD","content_length":"12abc"}])", .expected = 4, .methods = "HEAD",
    .outcome = Outcome::Unchanged},
   {false, 200, std::nullopt, false}},
  {{.name = "FailWrongRangeStart", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","when_range":true,"wrong_range_start":500}])", .expected = 1, .methods = "HEAD GET",
    .rangeLine = "Range: bytes=1000-5000", .outcome = Outcome::Unchanged},
   {false, 206, std::nullopt, false}},
  {{.name = "FailEndlessPastTheSize", .remoteBytes = 300000, .local = LocalStart::Empty,
    .faults = R"([{"path":"*","endless":true,"no_length":true}])", .expected = 1, .methods = "GET",
    .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true, .givenSize = 300000},
   {false, 206, std::nullopt, true}},
  {{.name = "FailRedirectLoop", .remoteBytes = 5000, .local = LocalStart::None,
    .faults = R"([{"path":"/cases/FailRedirectLoop.bin","redirect":"/cases/FailRedirectLoop.bin"}])", .expected = 1,
    .methods = "HEAD HEAD HEAD HEAD HEAD HEAD", .outcome = Outcome::Empty},
   {false, 0, std::nullopt, false}},
  // A wrong start of the range asked for: asked from byte 0 once; again wrong, permanent.
  {{.name = "GivenSizeWrongRangeStartStartsAgainThenFails", .remoteBytes = 5000, .local = LocalStart::Prefix,
    .localBytes = 1000, .faults = R"([{"path":"*","wrong_range_start":500}])", .expected = 1, .methods = "GET GET",
    .rangeLine = "Range: bytes=0-", .outcome = Outcome::Empty, .observed = true, .givenSize = 5000},
   {false, 206, std::nullopt, false}},
  {{.name = "GivenSizeWrongRangeStartOnceThenTheFileGoesOn", .remoteBytes = 5000, .local = LocalStart::Prefix,
    .localBytes = 1000, .faults = R"([{"path":"*","wrong_range_start":500,"once":true}])", .expected = 0,
    .methods = "GET GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true,
    .givenSize = 5000},
   {}},
  {{.name = "GivenSizeWrongRangeStartWithNothingKeptFails", .remoteBytes = 5000, .local = LocalStart::Empty,
    .faults = R"([{"path":"*","wrong_range_start":500}])", .expected = 1, .methods = "GET",
    .rangeLine = "Range: bytes=0-", .outcome = Outcome::Empty, .givenSize = 5000},
   {false, 206, std::nullopt, false}},
  // Another size, also after the restart from byte 0; a 416 that persists.
  {{.name = "FailGivenSizeOtherTotal", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = "[]", .expected = 4, .methods = "GET GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Empty,
    .observed = true, .givenSize = 4000},
   {false, 206, std::nullopt, false}},
  {{.name = "FailGivenSizeResourceShorter", .remoteBytes = 5000, .local = LocalStart::Garbage,
    .localBytes = 6000, .faults = "[]", .expected = 4, .methods = "GET GET", .rangeLine = "Range: bytes=0-",
    .outcome = Outcome::Empty, .observed = true, .givenSize = 8000},
   {false, 206, std::nullopt, false}},
  {{.name = "FailGivenSize416Persists", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","status":416}])", .expected = 4, .methods = "GET GET", .rangeLine = "Range: bytes=0-",
    .outcome = Outcome::Empty, .observed = true, .givenSize = 5000},
   {false, 416, std::nullopt, false}},
  {{.name = "Fail416", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
    .faults = R"([{"path":"*","when_range":true,"status":416}])", .expected = 1, .methods = "HEAD GET",
    .rangeLine = "Range: bytes=1000-5000", .outcome = Outcome::Unchanged},
   {false, 416, std::nullopt, false}},
};
// clang-format on

#undef CV_SERVER_NOW
#undef CV_SERVER_NOW_30

// Runs one failure case: the transfer's checks, then its failure's.
inline void RunFailureCase(const FailureCase& c, const std::filesystem::path& root, const std::string& url,
                           const std::filesystem::path& local) {
  RunDownloadCase(c.transfer, root, url, local, &c.failure);
}

// --- the reserve of a transfer of unknown length ---------------------------

// A volume of `total` bytes as the downloader sees it: free is what the
// other files' `used` bytes and the real file being written leave.
struct TestVolume : cv::IVolumeSpace {
  std::uint64_t total = 0;  // 0: a volume that cannot be asked
  std::uint64_t used = 0;
  int asked = 0;
  std::optional<cv::VolumeSpace> Of(const std::wstring& path) override {
    ++asked;
    if (total == 0) return std::nullopt;
    std::error_code ec;
    const std::uintmax_t file = std::filesystem::file_size(std::filesystem::path(path), ec);
    return cv::VolumeSpace{total - used - (ec ? 0 : static_cast<std::uint64_t>(file)), total};
  }
};

enum class VolumeAsked {
  Never,   // the transfer is bounded: the volume is not its concern
  Asked,
  Seldom,  // asked, and less than a fifth as often as chunks were written
};

struct ReserveCase {
  const char* name;
  std::size_t remoteBytes;
  const char* faults;
  std::size_t garbageBytes;    // a partial file of unrelated bytes before the transfer (0: none)
  std::uint64_t volumeBytes;   // the volume's size (0: it cannot be asked)
  std::uint64_t reserveBytes;  // the reserve it must keep: the larger of 64 MiB and 1 % of it
  std::uint64_t roomBytes;     // its free space at the start beyond the reserve (and the slack)
  int expected;                // a cv::TransferKind value
  bool deleted;                // the partial file is gone afterwards (else it holds the remote file)
  VolumeAsked asked;
  std::int64_t givenSize = -1;
};

inline void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kEightGiB = 8192 * kMiB;
constexpr std::uint64_t kOnePercentOfEightGiB = 85'899'345;

// clang-format off
inline const ReserveCase kReserveCases[] = {
  // The size request refused, the body without a length and without end.
  {"EndlessBodyStopsAtTheReserve", 300000,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","endless":true,"no_length":true}])",
   0, kEightGiB, kOnePercentOfEightGiB, 3 * kMiB, cv::DownloadFileError, true, VolumeAsked::Asked},
  {"EndlessBodyOnASmallVolumeKeeps64MiB", 300000,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","endless":true,"no_length":true}])",
   0, 1024 * kMiB, 64 * kMiB, 2 * kMiB, cv::DownloadFileError, true, VolumeAsked::Asked},
  {"EndlessBodyAsksTheVolumeSeldom", 300000,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","endless":true,"no_length":true}])",
   0, kEightGiB, kOnePercentOfEightGiB, 128 * kMiB, cv::DownloadFileError, true, VolumeAsked::Seldom},
  // A partial file of unrelated bytes, a whole chunked answer without end: the
  // kept bytes are passed over, the rest stops at the reserve, and all goes.
  {"EndlessChunkedAnswerAfterGarbageDeletesIt", 300000,
   R"([{"path":"*","method":"HEAD","chunked":true},{"path":"*","ignore_range":true,"chunked":true,"endless":true}])",
   1000, kEightGiB, kOnePercentOfEightGiB, 2 * kMiB, cv::DownloadFileError, true, VolumeAsked::Asked},
  {"NoRoomAboveTheReserveWritesNothing", 300000,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","ignore_range":true,"endless":true,"no_length":true}])",
   1000, kEightGiB, kOnePercentOfEightGiB, 0, cv::DownloadFileError, true, VolumeAsked::Asked},
  // A body of unknown length that ends: kept when it fits above the reserve.
  {"UnknownLengthThatFitsIsKept", 2 * kMiB,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","no_length":true}])",
   0, kEightGiB, kOnePercentOfEightGiB, 4 * kMiB, cv::DownloadOk, false, VolumeAsked::Asked},
  {"UnknownLengthBeyondTheRoomIsDeleted", 6 * kMiB,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","no_length":true}])",
   0, kEightGiB, kOnePercentOfEightGiB, 2 * kMiB, cv::DownloadFileError, true, VolumeAsked::Asked},
  {"VolumeThatCannotBeAskedBoundsNothing", 2 * kMiB,
   R"([{"path":"*","method":"HEAD","status":403},{"path":"*","no_length":true}])",
   0, 0, 0, 0, cv::DownloadOk, false, VolumeAsked::Asked},
  // A length that something names bounds the transfer: the volume is not asked.
  {"GivenSizeIsNotWatched", 6 * kMiB, "[]", 0, kEightGiB, kOnePercentOfEightGiB, 2 * kMiB, cv::DownloadOk, false,
   VolumeAsked::Never, 6 * kMiB},
  {"SizeFromTheSizeRequestIsNotWatched", 6 * kMiB, "[]", 0, kEightGiB, kOnePercentOfEightGiB, 2 * kMiB,
   cv::DownloadOk, false, VolumeAsked::Never},
  {"LengthOfTheAnswerIsNotWatched", 6 * kMiB, R"([{"path":"*","method":"HEAD","status":403}])", 0, kEightGiB,
   kOnePercentOfEightGiB, 2 * kMiB, cv::DownloadOk, false, VolumeAsked::Never},
};
// clang-format on

// Runs one case: the server at `url` serves the folder `root`; the partial
// file is made in `local`, on a volume of the case's size.
inline void RunReserveCase(const ReserveCase& c, const std::filesystem::path& root, const std::string& url,
                           const std::filesystem::path& local) {
  namespace fs = std::filesystem;
  const std::string remote = cvtest::TestContent(c.remoteBytes, 11);
  const std::string urlPath = std::string("/reserve/") + c.name + ".bin";
  WriteAll(root / "reserve" / (std::string(c.name) + ".bin"), remote);
  const fs::path file = local / "file.bin.tmp";
  if (c.garbageBytes != 0) WriteAll(file, cvtest::TestContent(c.garbageBytes, 98));
  ASSERT_TRUE(cvtest::SetFaults(url, c.faults));

  TestVolume volume;
  volume.total = c.volumeBytes;
  // Free at the start: the reserve, the slack and the room, the partial file aside.
  const std::uint64_t freeAtStart = c.reserveBytes + cv::kReserveSlack + c.roomBytes;
  if (c.volumeBytes != 0) volume.used = c.volumeBytes - freeAtStart - c.garbageBytes;
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport, cv::StallFloor{}, volume);
  RecordingObserver obs;
  std::optional<std::uint64_t> given;
  if (c.givenSize >= 0) given = static_cast<std::uint64_t>(c.givenSize);
  const cv::TransferResult result = dl.Download(&obs, W(url + urlPath), file.wstring(), nullptr, given);

  EXPECT_EQ(result.kind, c.expected);
  if (c.expected == cv::DownloadFileError) EXPECT_EQ(result.fileFault, cv::FileFault::DiskFull);
  if (c.deleted) {
    EXPECT_FALSE(fs::exists(file)) << "a partial file of no known length is not kept";
  } else {
    EXPECT_TRUE(ReadAll(file) == remote);
  }
  // The most the file held: what it had, then every byte written.
  const std::uint64_t most = c.garbageBytes + obs.ProgressBytes();
  if (c.volumeBytes != 0 && c.asked != VolumeAsked::Never) {
    EXPECT_GE(volume.total - volume.used - most, c.reserveBytes) << "the free space fell below the reserve";
  }
  if (c.expected == cv::DownloadFileError && c.roomBytes == 0) EXPECT_EQ(obs.ProgressBytes(), 0u);
  if (c.expected == cv::DownloadFileError && c.roomBytes != 0) {
    EXPECT_GT(most + cv::kDownloadBufferSize, c.garbageBytes + c.roomBytes) << "stopped well short of the reserve";
  }
  switch (c.asked) {
    case VolumeAsked::Never: EXPECT_EQ(volume.asked, 0); break;
    case VolumeAsked::Asked: EXPECT_GT(volume.asked, 0); break;
    case VolumeAsked::Seldom:
      EXPECT_GT(volume.asked, 0);
      EXPECT_LT(volume.asked * 5u, obs.progress.size()) << volume.asked << " asks for " << obs.progress.size()
                                                        << " chunks";
      break;
  }
}

// --- the size query ---------------------------------------------------------

struct SizeCase {
  const char* name;
  const char* faults;
  int expected;
  std::uint64_t size;  // the size afterwards; the caller's value is 777
  const char* methods;  // the requests sent
  bool transient = false;  // a failed query is worth asking again
  std::optional<std::uint32_t> retryAfterMs = std::nullopt;
};

inline void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
inline const SizeCase kSizeCases[] = {
  {"Plain", "[]", cv::DownloadOk, 4321, "HEAD"},
  {"NotFound", R"([{"path":"*","status":404}])", cv::DownloadNetworkError, 777, "HEAD"},
  {"PartialAnswerRefused", R"([{"path":"*","status":206}])", cv::DownloadNetworkError, 777, "HEAD"},
  {"NoLengthLeavesSize", R"([{"path":"*","chunked":true}])", cv::DownloadOk, 777, "HEAD"},
  {"UnreadableLength", R"([{"path":"*","content_length":"12abc"}])", cv::DownloadSizeError, 0, "HEAD"},
  {"NegativeLength", R"([{"path":"*","content_length":"-5"}])", cv::DownloadSizeError, 0, "HEAD"},
  {"HeadRefusedWith405", R"([{"path":"*","method":"HEAD","status":405}])", cv::DownloadOk, 4321, "HEAD GET"},
  {"HeadRefusedWith501", R"([{"path":"*","method":"HEAD","status":501}])", cv::DownloadOk, 4321, "HEAD GET"},
  {"NotFoundOnHeadSendsNoGet", R"([{"path":"*","method":"HEAD","status":404}])", cv::DownloadNetworkError, 777, "HEAD"},
  {"PartialAnswerOnHeadRefused", R"([{"path":"*","method":"HEAD","status":206}])", cv::DownloadNetworkError, 777, "HEAD"},
  {"NotFoundAfterRefusedHead", R"([{"path":"*","method":"HEAD","status":405},{"path":"*","status":404}])",
   cv::DownloadNetworkError, 777, "HEAD GET"},
  // Worth asking again: the statuses retry.h names, with their Retry-After.
  {"Status503", R"([{"path":"*","status":503}])", cv::DownloadNetworkError, 777, "HEAD", true},
  {"Status503RetryAfter", R"([{"path":"*","status":503,"retry_after":"4"}])", cv::DownloadNetworkError, 777, "HEAD",
   true, 4000u},
  {"Status429RetryAfterDate", R"([{"path":"*","status":429,"retry_after":"Sun, 06 Nov 1994 08:49:39 GMT","date":"Sun, 06 Nov 1994 08:49:37 GMT"}])",
   cv::DownloadNetworkError, 777, "HEAD", true, 2000u},
  {"Status408", R"([{"path":"*","status":408}])", cv::DownloadNetworkError, 777, "HEAD", true},
  {"Status500", R"([{"path":"*","status":500}])", cv::DownloadNetworkError, 777, "HEAD", true},
  {"Status502", R"([{"path":"*","status":502}])", cv::DownloadNetworkError, 777, "HEAD", true},
  {"Status504", R"([{"path":"*","status":504}])", cv::DownloadNetworkError, 777, "HEAD", true},
  {"Status503AfterRefusedHead", R"([{"path":"*","method":"HEAD","status":405},{"path":"*","status":503}])",
   cv::DownloadNetworkError, 777, "HEAD GET", true},
  {"Status410", R"([{"path":"*","status":410}])", cv::DownloadNetworkError, 777, "HEAD"},
  {"Status403", R"([{"path":"*","status":403,"retry_after":"4"}])", cv::DownloadNetworkError, 777, "HEAD"},
  {"RedirectLoop", R"([{"path":"/size.bin","redirect":"/size.bin"}])", cv::DownloadNetworkError, 777,
   "HEAD HEAD HEAD HEAD HEAD HEAD"},
};
// clang-format on

// Asks for the size of a 4321-byte file that the server at `url` serves from `root`.
inline void RunSizeCase(const SizeCase& c, const std::filesystem::path& root, const std::string& url) {
  WriteAll(root / "size.bin", cvtest::TestContent(4321));
  ASSERT_TRUE(cvtest::SetFaults(url, c.faults));
  auto transport = cv::MakeHttpTransport();
  std::uint64_t size = 777;
  const cv::TransferResult result = cv::QueryRemoteSize(*transport, W(url + "/size.bin"), size);
  const cv::RequestFailure& failure = result.failure;
  EXPECT_EQ(result.kind, c.expected);
  EXPECT_EQ(size, c.size);
  if (c.expected != cv::DownloadOk) {
    EXPECT_EQ(failure.transient, c.transient);
    EXPECT_EQ(failure.retryAfterMs, c.retryAfterMs);
  }
  const auto sent = cvtest::RequestsFor(url, "/size.bin");
  ASSERT_EQ(cvtest::Methods(sent), c.methods);
  for (const auto& q : sent) EXPECT_EQ(q.headers.find("Range:"), std::string::npos);
}

// --- one transport over time ------------------------------------------------

// One refusal of HEAD per check: the queries after it go straight to GET.
inline void RunRefusedHeadIsRemembered(const std::filesystem::path& root, const std::string& url) {
  WriteAll(root / "r1.bin", cvtest::TestContent(100));
  WriteAll(root / "r2.bin", cvtest::TestContent(200));
  ASSERT_TRUE(cvtest::SetFaults(url, R"([{"path":"*","method":"HEAD","status":405}])"));
  auto transport = cv::MakeHttpTransport();
  cv::HeadSupport head;
  std::uint64_t a = 0, b = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(url + "/r1.bin"), a, &head).kind, cv::DownloadOk);
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(url + "/r2.bin"), b, &head).kind, cv::DownloadOk);
  EXPECT_EQ(a, 100u);
  EXPECT_EQ(b, 200u);
  EXPECT_EQ(cvtest::Methods(cvtest::RequestsFor(url, "/r1.bin")), "HEAD GET");
  EXPECT_EQ(cvtest::Methods(cvtest::RequestsFor(url, "/r2.bin")), "GET");
  // A query of its own asks with HEAD again.
  std::uint64_t c = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(url + "/r2.bin"), c).kind, cv::DownloadOk);
  EXPECT_EQ(cvtest::Methods(cvtest::RequestsFor(url, "/r2.bin")), "GET HEAD GET");
}

// Size queries and transfers through one transport share kept-alive
// connections: bodies are read to their end (or not sent at all), so no
// request after the first needs a new connection. (WinINet keeps one pool
// for the whole process: a request may be handed an idle connection that an
// earlier test left to the same server, never a new one.)
inline void RunOneConnectionForManyRequests(const std::filesystem::path& root, const std::string& url,
                                            const std::filesystem::path& local) {
  for (int i = 0; i < 20; ++i) WriteAll(root / "many" / (std::to_string(i) + ".bin"), cvtest::TestContent(1000 + i));
  WriteAll(root / "many" / "body.bin", cvtest::TestContent(300'000, 3));
  auto transport = cv::MakeHttpTransport();
  for (int i = 0; i < 20; ++i) {
    std::uint64_t size = 0;
    EXPECT_EQ(cv::QueryRemoteSize(*transport, W(url + "/many/" + std::to_string(i) + ".bin"), size).kind,
              cv::DownloadOk);
    EXPECT_EQ(size, 1000u + i);
  }
  cv::HttpDownloader dl(*transport);
  EXPECT_EQ(dl.Download(nullptr, W(url + "/many/body.bin"), (local / "body.tmp").wstring()).kind, cv::DownloadOk);
  // After a refusal the size GET's short body is read away, keeping the connection.
  ASSERT_TRUE(cvtest::SetFaults(url, R"([{"path":"*","method":"HEAD","status":501}])"));
  cv::HeadSupport head;
  for (int i = 0; i < 5; ++i) {
    std::uint64_t size = 0;
    EXPECT_EQ(cv::QueryRemoteSize(*transport, W(url + "/many/" + std::to_string(i) + ".bin"), size, &head).kind,
              cv::DownloadOk);
  }
  const auto all = cvtest::Requests(url);
  ASSERT_EQ(all.size(), 20u + 2u + 1u + 5u);
  // The server numbers its connections in the order it accepts them.
  long newest = std::stol(all[0].conn);
  for (const auto& q : all) {
    EXPECT_LE(std::stol(q.conn), newest) << "a new connection for " << q.method << " " << q.path;
    newest = std::max(newest, std::stol(q.conn));
  }
}

// A server that holds back its answer's head: the request ends at its
// deadline (even while the platform's own call still waits), and the
// transport lets go of it at once.
inline void RunHeldBackAnswer(const std::filesystem::path& root, const std::string& url) {
  WriteAll(root / "held.bin", "abc");
  ASSERT_TRUE(cvtest::SetFaults(url, R"([{"path":"/held.bin","latency":20}])"));
  cv::HttpTimeouts timeouts;
  timeouts.requestMs = 1000;
  auto transport = cv::MakeHttpTransport(timeouts);
  std::uint64_t size = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const cv::TransferResult result = cv::QueryRemoteSize(*transport, W(url + "/held.bin"), size);
  const cv::RequestFailure& failure = result.failure;
  EXPECT_EQ(result.kind, cv::DownloadNetworkError);
  EXPECT_TRUE(failure.transient) << "no answer in time is worth another try";
  EXPECT_EQ(failure.status, 0u);
  transport.reset();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 6.0);
}

}  // namespace cvtest
