// Test helpers around tools/publisher_server.py, shared by the native and
// the Windows downloader tests: the control client (faults, request log) and
// the table of downloader cases both builds run.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "download/transfer_observer.h"

namespace cvtest {

// --- control client -----------------------------------------------------

struct ControlReply {
  int status = 0;
  std::string body;
};

// One request to the test server over a plain socket (HTTP/1.0, read to the
// close). Never through WinINet: its kept-alive connections are shared by
// the whole process, so a control request could take the idle connection
// of the transport under test and hand it another one.
inline ControlReply ServerRequest(const std::string& base, const std::string& method, const std::string& path,
                                  const std::string& body = std::string()) {
  ControlReply reply;
  const std::string rest = base.substr(base.find("//") + 2);
  const std::string host = rest.substr(0, rest.find(':'));
  const std::string port = rest.substr(rest.find(':') + 1);
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return reply;
  struct Cleanup {
    ~Cleanup() { WSACleanup(); }
  } cleanup;
  using Socket = SOCKET;
  const Socket kNone = INVALID_SOCKET;
  const DWORD timeout = 10000;
  const auto closeSocket = [](Socket s) { closesocket(s); };
  constexpr int kSendFlags = 0;
#else
  using Socket = int;
  const Socket kNone = -1;
  const timeval timeout{10, 0};
  const auto closeSocket = [](Socket s) { close(s); };
  constexpr int kSendFlags = MSG_NOSIGNAL;
#endif
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0) return reply;
  const Socket fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd != kNone) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  }
  if (fd != kNone && connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
    const std::string req = method + " " + path + " HTTP/1.0\r\nHost: " + rest +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd, req.data(), static_cast<int>(req.size()), kSendFlags) == static_cast<int>(req.size())) {
      std::string all;
      char buf[16384];
      int n;
      while ((n = static_cast<int>(recv(fd, buf, sizeof buf, 0))) > 0) all.append(buf, static_cast<std::size_t>(n));
      if (all.size() > 12) reply.status = std::atoi(all.c_str() + 9);
      const auto at = all.find("\r\n\r\n");
      if (at != std::string::npos) reply.body = all.substr(at + 4);
    }
  }
  if (fd != kNone) closeSocket(fd);
  freeaddrinfo(ai);
  return reply;
}

inline bool SetFaults(const std::string& base, const std::string& json) {
  return ServerRequest(base, "PUT", "/__cv/faults", json).status == 204;
}

inline bool ClearLog(const std::string& base) { return ServerRequest(base, "DELETE", "/__cv/log").status == 204; }

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string headers;  // header lines as received, each ending in CRLF
  std::string conn;     // the server's number of the TCP connection it came on
};

// Reads the server's log: a JSON list of flat objects with string values.
inline std::vector<LoggedRequest> ParseLog(const std::string& json) {
  std::vector<LoggedRequest> out;
  std::size_t i = 0;
  auto readString = [&](std::string& s) {
    s.clear();
    ++i;  // opening quote
    while (i < json.size() && json[i] != '"') {
      char c = json[i++];
      if (c == '\\' && i < json.size()) {
        const char e = json[i++];
        switch (e) {
          case 'r': c = '\r'; break;
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'u': {
            const unsigned v = static_cast<unsigned>(std::stoul(json.substr(i, 4), nullptr, 16));
            i += 4;
            c = static_cast<char>(v & 0xFF);  // the server writes latin-1 text
            break;
          }
          default: c = e; break;
        }
      }
      s.push_back(c);
    }
    ++i;  // closing quote
  };
  LoggedRequest cur;
  std::string key, value;
  bool inObject = false;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '{') {
      cur = LoggedRequest{};
      inObject = true;
      ++i;
    } else if (c == '}') {
      if (inObject) out.push_back(cur);
      inObject = false;
      ++i;
    } else if (c == '"' && inObject) {
      readString(key);
      while (i < json.size() && json[i] != '"') ++i;
      readString(value);
      if (key == "method") cur.method = value;
      else if (key == "path") cur.path = value;
      else if (key == "headers") cur.headers = value;
      else if (key == "conn") cur.conn = value;
    } else {
      ++i;
    }
  }
  return out;
}

inline std::vector<LoggedRequest> Requests(const std::string& base) {
  return ParseLog(ServerRequest(base, "GET", "/__cv/log").body);
}

// The logged requests for one path, in order.
inline std::vector<LoggedRequest> RequestsFor(const std::string& base, const std::string& path) {
  std::vector<LoggedRequest> r;
  for (auto& q : Requests(base)) {
    if (q.path == path) r.push_back(q);
  }
  return r;
}

// Their methods, joined by spaces ("HEAD GET").
inline std::string Methods(const std::vector<LoggedRequest>& requests) {
  std::string m;
  for (const auto& q : requests) m += (m.empty() ? "" : " ") + q.method;
  return m;
}

// --- the speed texts of a transfer ------------------------------------

// Counts the speed texts the progress display would show for the chunks a
// transfer reports, on a millisecond clock (a text needs a measurable time
// since the previous chunk and a speed of at least 2 KB/s).
struct SpeedTexts : cv::TransferObserver {
  int shown = 0;
  std::chrono::steady_clock::time_point last;
  void OnStart(std::uint64_t, std::uint64_t) override { last = std::chrono::steady_clock::now(); }
  void OnProgress(std::uint64_t, std::uint64_t chunk) override {
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    last = now;
    if (ms <= 0) return;
    if (static_cast<double>(chunk) * 1000.0 / static_cast<double>(ms) / 1024.0 >= 2.0) ++shown;
  }
  bool IsCancelled() override { return false; }
};

// --- content ------------------------------------------------------------

// Deterministic bytes for a remote file.
inline std::string TestContent(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline constexpr const char* kLeadHeaders =
    "Accept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: multipart/form-data;\r\n";
inline constexpr const char* kTailHeaders =
    "UA-CPU: x86\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\n";

// The header block a download request must carry, contiguous and in order.
inline std::string ExpectedBlock(const char* rangeLine) {
  std::string b = kLeadHeaders;
  if (rangeLine != nullptr && *rangeLine != '\0') b += std::string(rangeLine) + "\r\n";
  return b + kTailHeaders;
}

// --- the downloader cases both builds run -------------------------------

enum class LocalStart {
  None,         // no local file
  Empty,        // an empty local file
  Prefix,       // the first `localBytes` bytes of the remote file
  Garbage,      // `localBytes` bytes unrelated to the remote file
};

enum class Outcome {
  Whole,      // the file equals the remote file
  Unchanged,  // the file is as it was before
  Empty,      // the file exists and is empty
  Head,       // the file holds the first `keptBytes` bytes of the remote file
  SomePrefix, // the file holds a shorter prefix of the remote file
};

struct DownloadCase {
  const char* name;
  std::size_t remoteBytes;
  LocalStart local;
  std::size_t localBytes;
  const char* faults;          // JSON rules for the server ("[]" for none)
  int expected;                // a cv::TransferKind value
  const char* methods;         // the requests the transfer sends, in order ("HEAD GET")
  const char* rangeLine;       // the last request's Range line; "" for none; unused with 1 request
  Outcome outcome;
  std::size_t keptBytes;       // for Outcome::Head
  std::uint32_t receiveMs;     // receive time-out of the transport (0: the product's)
  std::uint64_t startLocal;    // OnStart's local length when the transfer starts receiving
  bool observed;               // OnStart is expected
  bool sizeUnknown;            // the transfer learns no size (OnStart's total is 0)
  std::uint32_t floorWindowMs; // the stall floor's window (0: the product's)
  std::uint32_t cancelAfterMs; // the observer asks to stop this long after OnStart (0: never)
  std::int64_t givenSize = -1; // the size the caller gives the transfer (-1: none, the transfer learns it)
};

// Cases print as their names (test listings and failure messages).
inline void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
inline const DownloadCase kDownloadCases[] = {
  {"EmptyLocalFileGetsWholeRange", 5000, LocalStart::Empty, 0, "[]", 0, "HEAD GET", "Range: bytes=0-5000", Outcome::Whole, 0, 0, 0, true},
  {"MissingLocalFileIsCreated", 5000, LocalStart::None, 0, "[]", 0, "HEAD GET", "Range: bytes=0-5000", Outcome::Whole, 0, 0, 0, true},
  {"PartialFileResumesAtItsLength", 5000, LocalStart::Prefix, 1000, "[]", 0, "HEAD GET", "Range: bytes=1000-5000", Outcome::Whole, 0, 0, 1000, true},
  {"CompleteFileSendsNoSecondRequest", 5000, LocalStart::Prefix, 5000, "[]", 0, "HEAD", nullptr, Outcome::Whole, 0, 0, 0, false},
  {"ZeroLengthRemoteHasNoRange", 0, LocalStart::Empty, 0, "[]", 0, "HEAD GET", "", Outcome::Empty, 0, 0, 0, true},
  {"ErrorStatusLeavesFileUnchanged", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":true,"status":404}])", 1, "HEAD GET", "Range: bytes=1000-5000", Outcome::Unchanged, 0, 0, 0, false},
  {"ServerErrorPageIsNeverWritten", 5000, LocalStart::Empty, 0,
   R"([{"path":"*","when_range":true,"status":500}])", 1, "HEAD GET", "Range: bytes=0-5000", Outcome::Unchanged, 0, 0, 0, false},
  {"LongerLocalFileIsRefused", 5000, LocalStart::Garbage, 6000, "[]", 1, "HEAD GET", "Range: bytes=6000-5000", Outcome::Unchanged, 0, 0, 0, false},
  {"WholeAnswerToRangeRewritesFile", 5000, LocalStart::Garbage, 1000,
   R"([{"path":"*","when_range":true,"ignore_range":true}])", 0, "HEAD GET", "Range: bytes=1000-5000", Outcome::Whole, 0, 0, 0, true},
  {"RangeAnswerForAnotherStartIsRefused", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":true,"wrong_range_start":500}])", 1, "HEAD GET", "Range: bytes=1000-5000", Outcome::Unchanged, 0, 0, 0, false},
  // A size that cannot be learned continues the partial file from its length.
  {"UnknownSizeResumesPartialFile", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","chunked":true}])", 0, "HEAD GET", "Range: bytes=1000-", Outcome::Whole, 0, 0, 1000, true},
  {"HeadWithoutLengthKeepsPartialFile", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","method":"HEAD","chunked":true}])", 0, "HEAD GET", "Range: bytes=1000-", Outcome::Whole, 0, 0, 1000, true, true},
  {"UnknownSizeWholeAnswerSkipsKeptBytes", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","method":"HEAD","chunked":true},{"path":"*","when_range":true,"ignore_range":true}])", 0, "HEAD GET", "Range: bytes=1000-", Outcome::Whole, 0, 0, 1000, true, true},
  // An error page answering the size request gives no size; the body request serves the file.
  {"SizeRequestForbiddenGetServes", 5000, LocalStart::Empty, 0,
   R"([{"path":"*","method":"HEAD","status":403,"body":"<html><body>403 Forbidden</body></html>"}])", 0, "HEAD GET", "", Outcome::Whole, 0, 0, 0, true, true},
  {"SizeRequestNotFoundPartialResumes", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","method":"HEAD","status":404,"body":"<html><body>not here</body></html>"}])", 0, "HEAD GET", "Range: bytes=1000-", Outcome::Whole, 0, 0, 1000, true, true},
  // Bytes beyond the expected size: the file is cut at the size, the transfer fails.
  {"EndlessRangeWithoutLengthStopsAtSize", 300000, LocalStart::Empty, 0,
   R"([{"path":"*","when_range":true,"endless":true,"no_length":true}])", 1, "HEAD GET", "Range: bytes=0-300000", Outcome::Whole, 0, 0, 0, true},
  {"EndlessWholeAnswerStopsAtSize", 300000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":true,"ignore_range":true,"endless":true,"no_length":true}])", 1, "HEAD GET", "Range: bytes=1000-300000", Outcome::Whole, 0, 0, 0, true},
  {"EndlessFixedRangeStopsAtRangeEnd", 300000, LocalStart::Empty, 0,
   R"([{"path":"*","method":"HEAD","chunked":true},{"path":"*","status":206,"endless":true,"no_length":true,"content_range":"bytes 0-299999/300000"}])", 1, "HEAD GET", "", Outcome::Whole, 0, 0, 0, true, true},
  // Redirects: followed up to five, never a sixth.
  {"RedirectLoopFails", 5000, LocalStart::None, 0,
   R"([{"path":"/cases/RedirectLoopFails.bin","redirect":"/cases/RedirectLoopFails.bin"}])", 1, "HEAD HEAD HEAD HEAD HEAD HEAD", nullptr, Outcome::Empty, 0, 0, 0, false},
  {"RedirectChainOfFiveIsFollowed", 5000, LocalStart::Empty, 0,
   R"([{"path":"/cases/RedirectChainOfFiveIsFollowed.bin","redirect":"/r1/x","once":true},{"path":"/r1/x","redirect":"r2"},{"path":"/r1/r2","redirect":"/r3","redirect_status":307},{"path":"/r3","redirect":"/r4","redirect_status":301},{"path":"/r4","redirect":"/cases/RedirectChainOfFiveIsFollowed.bin","redirect_status":308}])", 0, "HEAD HEAD GET", "Range: bytes=0-5000", Outcome::Whole, 0, 0, 0, true},
  // A body that drips: a stop is answered while nothing arrives; a trickle below the floor fails.
  {"DripAnswersCancelWithinASecond", 5000, LocalStart::Empty, 0,
   R"([{"path":"*","when_range":true,"drip":20}])", 3, "HEAD GET", "Range: bytes=0-5000", Outcome::Empty, 0, 0, 0, true, false, 0, 1500},
  {"DripBelowTheFloorStalls", 5000, LocalStart::Empty, 0,
   R"([{"path":"*","when_range":true,"drip":0.3}])", 1, "HEAD GET", "Range: bytes=0-5000", Outcome::SomePrefix, 0, 0, 0, true, false, 2500},
  {"DroppedConnectionKeepsReceivedBytes", 50000, LocalStart::Empty, 0,
   R"([{"path":"*","when_range":true,"drop_after":20000}])", 1, "HEAD GET", "Range: bytes=0-50000", Outcome::Head, 20000, 0, 0, true},
  {"CompressedRangeAnswerIsNeverWritten", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":true,"content_encoding":"gzip"}])", 1, "HEAD GET", "Range: bytes=1000-5000", Outcome::Unchanged, 0, 0, 0, false},
  {"CompressedWholeAnswerKeepsPartialFile", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":true,"ignore_range":true,"content_encoding":"gzip"}])", 1, "HEAD GET", "Range: bytes=1000-5000", Outcome::Unchanged, 0, 0, 0, false},
  {"CompressedFirstAnswerSendsNoRange", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":false,"content_encoding":"x-gzip, deflate"}])", 1, "HEAD", nullptr, Outcome::Unchanged, 0, 0, 0, false},
  {"IdentityEncodingIsTheFileItself", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","content_encoding":"Identity"}])", 0, "HEAD GET", "Range: bytes=1000-5000", Outcome::Whole, 0, 0, 1000, true},
  {"StalledServerTimesOutKeepingBytes", 50000, LocalStart::Prefix, 1000,
   R"([{"path":"*","when_range":true,"stall":4,"stall_after":3000}])", 1, "HEAD GET", "Range: bytes=1000-50000", Outcome::Head, 4000, 1000, 1000, true},
  // A server that refuses HEAD is asked for the size with a GET whose body is not used.
  {"HeadRefusedWith405FallsBackToGet", 5000, LocalStart::Prefix, 1000,
   R"([{"path":"*","method":"HEAD","status":405}])", 0, "HEAD GET GET", "Range: bytes=1000-5000", Outcome::Whole, 0, 0, 1000, true},
  {"HeadRefusedWith501FallsBackToGet", 5000, LocalStart::Empty, 0,
   R"([{"path":"*","method":"HEAD","status":501}])", 0, "HEAD GET GET", "Range: bytes=0-5000", Outcome::Whole, 0, 0, 0, true},
  {"HeadRefusedCompleteFileSendsNoRange", 5000, LocalStart::Prefix, 5000,
   R"([{"path":"*","method":"HEAD","status":405}])", 0, "HEAD GET", nullptr, Outcome::Whole, 0, 0, 0, false},
  // A size given by the caller: one GET from the partial file's length on, no
  // size request; the answer must name that size.
  {.name = "GivenSizeOneGetForTheWhole", .remoteBytes = 5000, .local = LocalStart::None, .faults = "[]",
   .expected = 0, .methods = "GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true,
   .givenSize = 5000},
  {.name = "GivenSizeOneGetResumes", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
   .faults = "[]", .expected = 0, .methods = "GET", .rangeLine = "Range: bytes=1000-", .outcome = Outcome::Whole,
   .startLocal = 1000, .observed = true, .givenSize = 5000},
  {.name = "GivenSizeChunkedAnswerIsBoundBySize", .remoteBytes = 300000, .local = LocalStart::Prefix,
   .localBytes = 1000, .faults = R"([{"path":"*","chunked":true}])", .expected = 0, .methods = "GET",
   .rangeLine = "Range: bytes=1000-", .outcome = Outcome::Whole, .startLocal = 1000, .observed = true,
   .givenSize = 300000},
  {.name = "GivenSizeZeroBytesSendsNothing", .remoteBytes = 0, .local = LocalStart::None, .faults = "[]",
   .expected = 0, .methods = "", .outcome = Outcome::Empty, .givenSize = 0},
  {.name = "GivenSizeCompleteFileSendsNothing", .remoteBytes = 5000, .local = LocalStart::Prefix,
   .localBytes = 5000, .faults = "[]", .expected = 0, .methods = "", .outcome = Outcome::Whole, .givenSize = 5000},
  {.name = "GivenSizeLongerFileStartsAgain", .remoteBytes = 5000, .local = LocalStart::Garbage, .localBytes = 6000,
   .faults = "[]", .expected = 0, .methods = "GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole,
   .observed = true, .givenSize = 5000},
  {.name = "GivenSizeZeroAfterALongerFileSendsNothing", .remoteBytes = 0, .local = LocalStart::Garbage,
   .localBytes = 100, .faults = "[]", .expected = 0, .methods = "", .outcome = Outcome::Empty, .observed = true,
   .givenSize = 0},
  {.name = "GivenSizeWholeAnswerToRangeRewritesFile", .remoteBytes = 5000, .local = LocalStart::Garbage,
   .localBytes = 1000, .faults = R"([{"path":"*","ignore_range":true}])", .expected = 0, .methods = "GET",
   .rangeLine = "Range: bytes=1000-", .outcome = Outcome::Whole, .observed = true, .givenSize = 5000},
  {.name = "GivenSizeErrorPageIsNeverWritten", .remoteBytes = 5000, .local = LocalStart::Prefix, .localBytes = 1000,
   .faults = R"([{"path":"*","status":404}])", .expected = 1, .methods = "GET", .rangeLine = "Range: bytes=1000-",
   .outcome = Outcome::Unchanged, .givenSize = 5000},
  {.name = "GivenSizeCompressedAnswerIsNeverWritten", .remoteBytes = 5000, .local = LocalStart::Prefix,
   .localBytes = 1000, .faults = R"([{"path":"*","content_encoding":"gzip"}])", .expected = 1, .methods = "GET",
   .rangeLine = "Range: bytes=1000-", .outcome = Outcome::Unchanged, .givenSize = 5000},
  // Another size on the server: the file changed there. Started again from
  // byte 0 once; another size again is a failure, the file empty.
  {.name = "GivenSizeLargerTotalStartsAgainThenFails", .remoteBytes = 5000, .local = LocalStart::Prefix,
   .localBytes = 1000, .faults = "[]", .expected = 4, .methods = "GET GET", .rangeLine = "Range: bytes=0-",
   .outcome = Outcome::Empty, .observed = true, .givenSize = 4000},
  {.name = "GivenSizeSmallerTotalStartsAgainThenFails", .remoteBytes = 5000, .local = LocalStart::Prefix,
   .localBytes = 1000, .faults = "[]", .expected = 4, .methods = "GET GET", .rangeLine = "Range: bytes=0-",
   .outcome = Outcome::Empty, .observed = true, .givenSize = 6000},
  {.name = "GivenSizeOtherTotalWithNothingKeptFails", .remoteBytes = 5000, .local = LocalStart::Empty,
   .faults = "[]", .expected = 4, .methods = "GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Empty,
   .givenSize = 6000},
  {.name = "GivenSizeOtherTotalOnceThenTheSizeGoesOn", .remoteBytes = 5000, .local = LocalStart::Prefix,
   .localBytes = 1000, .faults = R"([{"path":"*","content_range":"bytes 1000-4999/7000","once":true}])",
   .expected = 0, .methods = "GET GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true,
   .givenSize = 5000},
  {.name = "GivenSizeWholeAnswerOfAnotherLengthFails", .remoteBytes = 5000, .local = LocalStart::Prefix,
   .localBytes = 1000, .faults = R"([{"path":"*","ignore_range":true,"content_length":"9000"}])", .expected = 4,
   .methods = "GET GET", .rangeLine = "Range: bytes=0-", .outcome = Outcome::Empty, .observed = true,
   .givenSize = 5000},
  {.name = "GivenSizeRangeBeyondTheResourceStartsAgain", .remoteBytes = 5000, .local = LocalStart::Garbage,
   .localBytes = 6000, .faults = "[]", .expected = 4, .methods = "GET GET", .rangeLine = "Range: bytes=0-",
   .outcome = Outcome::Empty, .observed = true, .givenSize = 8000},
  // More bytes than the size: the file stops at the size.
  {.name = "GivenSizeEndlessRangeStopsAtSize", .remoteBytes = 300000, .local = LocalStart::Empty,
   .faults = R"([{"path":"*","endless":true,"no_length":true}])", .expected = 1, .methods = "GET",
   .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true, .givenSize = 300000},
  {.name = "GivenSizeLongerBodyWithoutLengthStopsAtSize", .remoteBytes = 300000, .local = LocalStart::Empty,
   .faults = R"([{"path":"*","ignore_range":true,"no_length":true}])", .expected = 1, .methods = "GET",
   .rangeLine = "Range: bytes=0-", .outcome = Outcome::Head, .keptBytes = 200000, .observed = true,
   .givenSize = 200000},
  {.name = "GivenSizeBodyShortOfTheSizeFails", .remoteBytes = 5000, .local = LocalStart::Empty,
   .faults = R"([{"path":"*","ignore_range":true,"chunked":true}])", .expected = 1, .methods = "GET",
   .rangeLine = "Range: bytes=0-", .outcome = Outcome::Whole, .observed = true, .givenSize = 6000},
};
// clang-format on

}  // namespace cvtest
