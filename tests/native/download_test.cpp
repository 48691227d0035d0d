// The HTTP range downloader over the native transport, against the publisher
// test server (and nginx where it is installed).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/http_downloader.h"
#include "tests/native/download_case_runner.h"
#include "tests/native/publisher_suite.h"
#include "tests/native/test_server.h"
#include "tests/native/test_server_process.h"

// Runs the HTTP downloader, the size probe and the redirect resolver end to end and checks them
// against the files each test puts under the test server's root. DownloadServer gives every test a
// fresh local folder on top of PublisherSuite's running server, reached through Root() and Url().
// The table suites hand each row to a cvtest runner. The direct tests write content and may
// install faults with SetFaults, then call Download or QueryRemoteSize. They compare the local
// file, the sink, the observer's records and the server's request log, down to the method order
// and the Range header. Nginx spawns the system nginx with a generated configuration, and its
// tests skip when the binary is absent.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using cvtest::DownloadCase;
using cvtest::LocalStart;
using cvtest::Outcome;
using cvtest::ReadAll;
using cvtest::RecordingObserver;
using cvtest::RecordingSink;
using cvtest::W;
using cvtest::WriteAll;

// Every test built on this fixture has the publisher test server running plus its own empty local
// folder for target files.
class DownloadServer : public cvtest::PublisherSuite {
 protected:
  // The base SetUp runs first, and a fatal failure there returns at once so no folder is made. The
  // assertion stops the test when MakeTempFolder yields an empty path.
  void SetUp() override {
    PublisherSuite::SetUp();
    if (HasFatalFailure()) return;
    local_ = cvtest::MakeTempFolder("dl");
    ASSERT_FALSE(local_.empty());
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    if (!local_.empty()) fs::remove_all(local_, ec);
  }

  // Requests logged for one path.
  static std::vector<cvtest::LoggedRequest> Sent(const std::string& path) { return cvtest::RequestsFor(Url(), path); }

  // This stays empty until SetUp succeeds, and TearDown checks that so it never removes an empty
  // path.
  fs::path local_;
};

// --- the shared table ------------------------------------------------------

class DownloadCases : public DownloadServer, public ::testing::WithParamInterface<DownloadCase> {};

// Each row of kDownloadCases runs against the server's root and URL and writes into the test's own
// folder.
TEST_P(DownloadCases, Transfer) {
  cvtest::RunDownloadCase(GetParam(), Root(), Url(), local_);
}

// The lambda names each instance after its row, so row names have to be unique and usable as gtest
// test names.
INSTANTIATE_TEST_SUITE_P(Table, DownloadCases, ::testing::ValuesIn(cvtest::kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Failed transfers: whether the failure is worth another try, and when.
class DownloadFailures : public DownloadServer, public ::testing::WithParamInterface<cvtest::FailureCase> {};

TEST_P(DownloadFailures, Failure) { cvtest::RunFailureCase(GetParam(), Root(), Url(), local_); }

// Failure rows take their test name from the name of the transfer they embed.
INSTANTIATE_TEST_SUITE_P(Table, DownloadFailures, ::testing::ValuesIn(cvtest::kFailureCases),
                         [](const auto& info) { return std::string(info.param.transfer.name); });

// A body of unknown length never takes its volume's free space below the reserve.
class DownloadReserve : public DownloadServer, public ::testing::WithParamInterface<cvtest::ReserveCase> {};

TEST_P(DownloadReserve, Transfer) { cvtest::RunReserveCase(GetParam(), Root(), Url(), local_); }

INSTANTIATE_TEST_SUITE_P(Table, DownloadReserve, ::testing::ValuesIn(cvtest::kReserveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A broken transfer is finished by the next one from where it stopped.
TEST_F(DownloadServer, ResumesAfterDroppedConnection) {
  // The served file is 3,000,000 bytes.
  const std::string remote = cvtest::TestContent(3'000'000, 3);
  WriteAll(Root() / "drop.bin", remote);
  // The fault is keyed to ranged requests and fires once, cutting the connection after 1,200,000
  // bytes so that only the first transfer breaks.
  ASSERT_TRUE(cvtest::SetFaults(Url(), R"([{"path":"/drop.bin","when_range":true,"drop_after":1200000,"once":true}])"));
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "drop.bin.tmp";
  // The broken transfer reports a network error but leaves the 1,200,000 bytes it received in the
  // file.
  EXPECT_EQ(dl.Download(nullptr, W(Url() + "/drop.bin"), file.wstring()).kind, cv::DownloadNetworkError);
  EXPECT_EQ(fs::file_size(file), 1'200'000u);
  RecordingSink sink;
  // The sink is attached only to this second run, yet it must see the whole file.
  EXPECT_EQ(dl.Download(nullptr, W(Url() + "/drop.bin"), file.wstring(), &sink).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
  EXPECT_TRUE(sink.bytes == remote) << "the sink gets the kept prefix, then the rest";
  const auto gets = Sent("/drop.bin");
  // Each Download sends a HEAD and then a GET, so two runs log four requests and index 3 is the
  // resuming GET.
  ASSERT_EQ(cvtest::Methods(gets), "HEAD GET HEAD GET");
  // The resumed range starts at the kept 1,200,000 bytes and is written ending at the size,
  // 3,000,000.
  EXPECT_NE(gets[3].headers.find("\r\nRange: bytes=1200000-3000000\r\n"), std::string::npos) << gets[3].headers;
}

TEST_F(DownloadServer, CancelKeepsExactlyTheFirstChunkThenResumes) {
  const std::string remote = cvtest::TestContent(2'000'000, 5);
  WriteAll(Root() / "big.bin", remote);
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "big.bin.tmp";

  RecordingObserver obs;
  // With cancelAfter at 1, the expectations below pin the outcome: the run ends cancelled, with
  // one start and no progress recorded.
  obs.cancelAfter = 1;
  RecordingSink sink;
  EXPECT_EQ(dl.Download(&obs, W(Url() + "/big.bin"), file.wstring(), &sink).kind, cv::DownloadCancelled);
  EXPECT_TRUE(obs.progress.empty());
  ASSERT_EQ(obs.starts.size(), 1u);
  const std::string kept = ReadAll(file);
  // What survives the cancel is exactly one first read of kFirstReadSize bytes. It matches the
  // remote prefix and is what the sink received.
  EXPECT_EQ(kept.size(), cv::kFirstReadSize) << "the first read is filled before it is reported";
  EXPECT_TRUE(kept == remote.substr(0, kept.size()));
  EXPECT_TRUE(sink.bytes == kept);

  RecordingObserver again;
  EXPECT_EQ(dl.Download(&again, W(Url() + "/big.bin"), file.wstring()).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
  ASSERT_EQ(again.starts.size(), 1u);
  // A start is recorded as a pair of total size and bytes already on disk, so resuming reports
  // (2,000,000, kept).
  EXPECT_EQ(again.starts[0], std::make_pair(std::uint64_t{2'000'000}, std::uint64_t{kept.size()}));
  // The progress amounts sum to the remainder only. Each report carries the total and at most
  // kDownloadBufferSize bytes.
  EXPECT_EQ(again.ProgressBytes(), remote.size() - kept.size());
  for (const auto& p : again.progress) {
    EXPECT_EQ(p.first, 2'000'000u);
    EXPECT_LE(p.second, cv::kDownloadBufferSize);
  }
  const auto gets = Sent("/big.bin");
  ASSERT_EQ(cvtest::Methods(gets), "HEAD GET HEAD GET");
  // The resuming GET's range begins at the kept length.
  EXPECT_NE(gets[3].headers.find("\r\nRange: bytes=" + std::to_string(kept.size()) + "-2000000\r\n"),
            std::string::npos);
}

// Because the target's parent folder does not exist, Download fails with a file error before the
// network is touched.
TEST_F(DownloadServer, MissingFolderIsFileErrorWithoutRequest) {
  WriteAll(Root() / "a.bin", "abc");
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  RecordingObserver obs;
  EXPECT_EQ(dl.Download(&obs, W(Url() + "/a.bin"), (local_ / "no-such-folder" / "a.bin.tmp").wstring()).kind,
            cv::DownloadFileError);
  // Requests(Url()) is the server's whole log, not just one path, so this proves that nothing at
  // all was sent.
  EXPECT_TRUE(cvtest::Requests(Url()).empty());
  EXPECT_TRUE(obs.starts.empty());
}

// A null observer means nothing can cancel or receive reports, and the 1,500,000-byte transfer
// must still complete.
TEST_F(DownloadServer, WithoutObserverRunsToTheEnd) {
  const std::string remote = cvtest::TestContent(1'500'000, 11);
  WriteAll(Root() / "n.bin", remote);
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  EXPECT_EQ(dl.Download(nullptr, W(Url() + "/n.bin"), (local_ / "n.bin").wstring()).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(local_ / "n.bin") == remote);
}

TEST_F(DownloadServer, UnreachableServerAndBadUrlAreNetworkErrors) {
  // A port nothing listens on.
  const int port = cvtest::FreeLoopbackPort();
  // A zero port means no free port was found, and the rest of the test would be meaningless.
  ASSERT_NE(port, 0);
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "x.tmp";
  // A refused connection is a network error. By then the local file already exists.
  EXPECT_EQ(dl.Download(nullptr, L"http://127.0.0.1:" + std::to_wstring(port) + L"/x", file.wstring()).kind,
            cv::DownloadNetworkError);
  EXPECT_TRUE(fs::exists(file)) << "the local file is created before the request";
  // A scheme other than http(s) is refused as a network error.
  EXPECT_EQ(dl.Download(nullptr, L"ftp://127.0.0.1/x", file.wstring()).kind, cv::DownloadNetworkError);
  // This URL carries non-ASCII wide characters after the path slash.
  EXPECT_EQ(dl.Download(nullptr, W(Url()) + L"/\x6e38\x620f.bin", file.wstring()).kind, cv::DownloadNetworkError)
      << "a URL that is not pure ASCII is refused, never re-encoded";
  // None of the three failures wrote any byte into the file.
  EXPECT_EQ(fs::file_size(file), 0u);
}

// The path arrives percent-encoded and names the file with those bytes.
TEST_F(DownloadServer, PercentEncodedNarrowNameIsServed) {
  const std::string remote = cvtest::TestContent(10'000, 13);
  // The folder and file names are raw bytes. The URL below spells the same bytes as %XX escapes,
  // one escape per byte.
  WriteAll(Root() / "\xD3\xCE\xCF\xB7" / "\xB8\xFC\xD0\xC2.bin", remote);  // code page 936 names
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "g.tmp";
  EXPECT_EQ(dl.Download(nullptr, W(Url() + "/%D3%CE%CF%B7/%B8%FC%D0%C2.bin"), file.wstring()).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
}

// Neither the size request nor the body names a length: the size the check
// learned bounds the file.
TEST_F(DownloadServer, SizeFromTheCheckBoundsAnEndlessBodyOfUnknownSize) {
  const std::string remote = cvtest::TestContent(300'000, 29);
  WriteAll(Root() / "endless.bin", remote);
  // HEAD is refused with 403, and GET streams without end and without a length. The only size left
  // is the one passed in by the caller.
  ASSERT_TRUE(cvtest::SetFaults(Url(), R"([{"path":"/endless.bin","method":"HEAD","status":403},
                                           {"path":"/endless.bin","endless":true,"no_length":true}])"));
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "endless.tmp";
  // The fifth argument hands Download the 300,000-byte size from an earlier check. The transfer
  // stops there as a network error, with the file holding exactly the first 300,000 bytes, which
  // equal the file.
  EXPECT_EQ(dl.Download(nullptr, W(Url() + "/endless.bin"), file.wstring(), nullptr, remote.size()).kind,
            cv::DownloadNetworkError);
  EXPECT_TRUE(ReadAll(file) == remote);
}

// The table shows the rules. An absolute http(s) Location is kept as written, whatever its case.
// "//host" takes the request's scheme, and "/path" keeps host and port. A bare name replaces the
// last segment, and ".." is not collapsed. "?q" swaps the query and drops the fragment.
// Surrounding spaces are trimmed. An empty Location or any other scheme yields "".
TEST(Redirects, LocationIsResolvedAgainstTheRequest) {
  const std::string base = "http://h:8080/a/b/file.bin?x=1#f";
  const struct {
    const char* location;
    const char* url;
  } cases[] = {
      {"https://o/p", "https://o/p"},
      {"HTTP://O/p", "HTTP://O/p"},
      {"//mirror/x.bin", "http://mirror/x.bin"},
      {"/root.bin", "http://h:8080/root.bin"},
      {"other.bin", "http://h:8080/a/b/other.bin"},
      {"../up.bin", "http://h:8080/a/b/../up.bin"},
      {"?v=2", "http://h:8080/a/b/file.bin?v=2"},
      {"  /spaced.bin ", "http://h:8080/spaced.bin"},
      {"", ""},
      {"ftp://h/x", ""},
      {"javascript:alert(1)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cv::ResolveLocation(base, c.location), c.url) << c.location;
  // A base with no path still gains the "/" before a relative name.
  EXPECT_EQ(cv::ResolveLocation("http://h", "x.bin"), "http://h/x.bin");
  // A base that is not http(s) resolves to "" even for an absolute path.
  EXPECT_EQ(cv::ResolveLocation("ftp://h/a", "/x"), "");
}

// A server that holds back its answer's head: the request ends at its
// deadline, and the transport lets go of it at once.
TEST_F(DownloadServer, RequestDeadlineEndsAHeldBackAnswer) { cvtest::RunHeldBackAnswer(Root(), Url()); }

// --- the size probe ---------------------------------------------------------

class RemoteSize : public DownloadServer, public ::testing::WithParamInterface<cvtest::SizeCase> {};

// Each size row runs against the server through its cvtest runner.
TEST_P(RemoteSize, Query) { cvtest::RunSizeCase(GetParam(), Root(), Url()); }

INSTANTIATE_TEST_SUITE_P(Table, RemoteSize, ::testing::ValuesIn(cvtest::kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The probe for a 5-byte file must be one HEAD answering 5 and must carry no UA-CPU header.
TEST_F(DownloadServer, SizeProbeSendsNoDownloadHeaders) {
  WriteAll(Root() / "p.bin", "12345");
  auto transport = cv::MakeHttpTransport();
  std::uint64_t size = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(Url() + "/p.bin"), size).kind, cv::DownloadOk);
  EXPECT_EQ(size, 5u);
  const auto gets = Sent("/p.bin");
  ASSERT_EQ(cvtest::Methods(gets), "HEAD");
  EXPECT_EQ(gets[0].headers.find("UA-CPU"), std::string::npos);
}

// One refusal of HEAD per check: the queries after it go straight to GET.
TEST_F(DownloadServer, RefusedHeadIsRememberedForTheCheck) { cvtest::RunRefusedHeadIsRemembered(Root(), Url()); }

// Size queries and transfers through one transport share one kept-alive
// connection: bodies are read to their end (or not sent at all).
TEST_F(DownloadServer, OneConnectionForManyRequests) { cvtest::RunOneConnectionForManyRequests(Root(), Url(), local_); }

// At 100 KB/s the speed is shown anew at least once a second: reads are
// sized by the rate, not by the buffer.
TEST_F(DownloadServer, SlowTransferReportsProgressEverySecond) {
  WriteAll(Root() / "slow.bin", cvtest::TestContent(400'000, 23));
  // The rate fault limits ranged answers for this path to 100,000 bytes a second.
  ASSERT_TRUE(cvtest::SetFaults(Url(), R"([{"path":"/slow.bin","when_range":true,"rate":100000}])"));
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  cvtest::SpeedTexts obs;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dl.Download(&obs, W(Url() + "/slow.bin"), (local_ / "slow.tmp").wstring()).kind, cv::DownloadOk);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Nominally 400,000 bytes at 100,000 B/s take 4 s, and the 3 s bar leaves slack.
  EXPECT_GE(seconds, 3.0) << "the rate rule paces the body";
  // About three speed texts a second are expected; one a second is the bar.
  EXPECT_GE(static_cast<double>(obs.shown), seconds) << obs.shown << " speed texts in " << seconds << " s";
}

// --- beyond 4 GiB -------------------------------------------------------------

// Sparse files on both sides: only the range start and the first chunk move.
TEST_F(DownloadServer, SizesBeyondFourGigabytes) {
  // The remote is 5,368,710,120 bytes and the local is 4,294,967,306 bytes, both past what 32 bits
  // hold.
  constexpr std::uint64_t kRemote = (5ull << 30) + 1000;
  constexpr std::uint64_t kLocal = (4ull << 30) + 10;
  {
    // Writing one byte and then resizing extends each file with zeros without writing them, so on
    // filesystems with sparse files they take little space.
    std::ofstream(Root() / "huge.bin").put('\0');
    fs::resize_file(Root() / "huge.bin", kRemote);
    std::ofstream(local_ / "huge.tmp").put('\0');
    fs::resize_file(local_ / "huge.tmp", kLocal);
  }
  auto transport = cv::MakeHttpTransport();
  std::uint64_t size = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(Url() + "/huge.bin"), size).kind, cv::DownloadOk);
  EXPECT_EQ(size, kRemote);

  cv::HttpDownloader dl(*transport);
  RecordingObserver obs;
  obs.cancelAfter = 1;
  EXPECT_EQ(dl.Download(&obs, W(Url() + "/huge.bin"), (local_ / "huge.tmp").wstring()).kind, cv::DownloadCancelled);
  ASSERT_EQ(obs.starts.size(), 1u);
  EXPECT_EQ(obs.starts[0], std::make_pair(kRemote, kLocal));
  // The local file grew by exactly one first read past its 4 GiB start before the cancel.
  EXPECT_EQ(fs::file_size(local_ / "huge.tmp"), kLocal + cv::kFirstReadSize);
  const auto gets = Sent("/huge.bin");
  // The first HEAD is the separate size query, followed by Download's own HEAD and GET.
  ASSERT_EQ(cvtest::Methods(gets), "HEAD HEAD GET");
  // Both ends of the range must print in full, without 32-bit truncation.
  EXPECT_NE(gets[2].headers.find("\r\nRange: bytes=" + std::to_string(kLocal) + "-" + std::to_string(kRemote) +
                                 "\r\n"),
            std::string::npos)
      << gets[2].headers;
}

// --- nginx ------------------------------------------------------------------

// nginx from the distribution on a free port with its own configuration.
class Nginx {
 public:
  // `server` holds extra directives of the server block.
  bool Start(const fs::path& dir, const fs::path& root, std::string& error, const std::string& server = "gzip off;") {
    // The chosen free port can be taken before nginx binds it, so each of up to five attempts
    // picks a new port and rewrites the config.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = cvtest::FreeLoopbackPort();
      const fs::path conf = dir / "nginx.conf";
      // The server runs in the foreground as one process, and its pid, log and temp paths all sit
      // inside `dir`. `server` is spliced just before the block's closing brace, so it may close
      // that block and open another.
      std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                          << (geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string()
                          << ";\nerror_log " << (dir / "error.log").string()
                          << " warn;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                          << " client_body_temp_path " << dir.string() << ";\n proxy_temp_path " << dir.string()
                          << ";\n fastcgi_temp_path " << dir.string() << ";\n uwsgi_temp_path " << dir.string()
                          << ";\n scgi_temp_path " << dir.string() << ";\n"
                          << " server {\n  listen 127.0.0.1:" << port_ << ";\n  root " << root.string()
                          << ";\n  sendfile on;\n  " << server << "\n }\n}\n";
      // -p sets the prefix, and -e sends startup errors to the same log before the config is read.
      std::vector<std::string> args = {"/usr/sbin/nginx", "-c", conf.string(), "-p", dir.string(), "-e",
                                        (dir / "error.log").string()};
      std::vector<char*> argv;
      for (auto& x : args) argv.push_back(x.data());
      argv.push_back(nullptr);
      // A spawn failure is final and is not retried on another port.
      if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        error = "cannot start nginx";
        return false;
      }
      // nginx gets up to 100 polls 50 ms apart, about 5 s. Any nonzero status means it answered.
      for (int i = 0; i < 100; ++i) {
        if (cvtest::ServerRequest(Url(), "GET", "/").status != 0) return true;
        int st = 0;
        // WNOHANG reaps a child that already exited, and clearing pid_ makes the Stop below a
        // no-op before the next attempt.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // This ends a child that is alive but never answered, before a new port is tried.
      Stop();
    }
    error = "nginx did not come up";
    return false;
  }
  // SIGTERM is followed by a blocking wait so the process is reaped. Resetting pid_ makes repeated
  // calls and the destructor do nothing.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  ~Nginx() { Stop(); }
  // This is only meaningful after Start has returned true.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(DownloadNginx, ResumesAPercentEncodedPath) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  const fs::path dir = cvtest::MakeTempFolder("nginx");
  const fs::path root = dir / "www";
  const std::string remote = cvtest::TestContent(3'000'000, 17);
  // The path joins a raw-byte folder with a file name that contains a space.
  WriteAll(root / "\xD3\xCE\xCF\xB7" / "data 1.bin", remote);
  Nginx nginx;
  std::string error;
  ASSERT_TRUE(nginx.Start(dir, root, error)) << error << "\n" << ReadAll(dir / "error.log");
  const fs::path file = dir / "data.tmp";
  // A 1,234,567-byte prefix already sits in the target, so the download has to resume rather than
  // start over.
  WriteAll(file, remote.substr(0, 1'234'567));
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  RecordingObserver obs;
  RecordingSink sink;
  // The URL escapes the folder's bytes and the space as %20.
  EXPECT_EQ(dl.Download(&obs, W(nginx.Url() + "/%D3%CE%CF%B7/data%201.bin"), file.wstring(), &sink).kind,
            cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
  EXPECT_TRUE(sink.bytes == remote);
  ASSERT_EQ(obs.starts.size(), 1u);
  EXPECT_EQ(obs.starts[0].second, 1'234'567u) << "nginx answered the range ending at the size with 206";
  std::uint64_t size = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(nginx.Url() + "/%D3%CE%CF%B7/data%201.bin"), size).kind, cv::DownloadOk);
  EXPECT_EQ(size, remote.size());
  // The server writes into `dir`, so it is stopped before the folder is removed.
  nginx.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// nginx compressing every type: the download asks for the file's own bytes,
// gets them, and resumes them by range.
TEST(DownloadNginx, GzipForEveryTypeStillDownloadsAndResumes) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  const fs::path dir = cvtest::MakeTempFolder("nginx-gzip");
  const fs::path root = dir / "www";
  const std::string remote = cvtest::TestContent(2'000'000, 19);
  WriteAll(root / "game" / "data.pak", remote);
  Nginx nginx;
  std::string error;
  // gzip_types * with a minimum length of 1 makes nginx compress any response it can.
  ASSERT_TRUE(nginx.Start(dir, root, error, "gzip on; gzip_types *; gzip_min_length 1;"))
      << error << "\n" << ReadAll(dir / "error.log");
  const std::wstring url = W(nginx.Url() + "/game/data.pak");
  auto transport = cv::MakeHttpTransport();
  {
    // The server does compress for a client that accepts it.
    ASSERT_TRUE(transport->OpenGet(nginx.Url() + "/game/data.pak", "Accept-Encoding: gzip, deflate\r\n"));
    std::string encoding;
    EXPECT_EQ(transport->QueryHeader(cv::HttpHeader::ContentEncoding, encoding), cv::HeaderQuery::Present);
    EXPECT_EQ(encoding, "gzip");
    // Closing here releases the request before the downloader uses the same transport.
    transport->Close();
  }
  const fs::path file = dir / "data.pak.tmp";
  cv::HttpDownloader dl(*transport);
  RecordingObserver first;
  first.cancelAfter = 1;
  RecordingSink sink;
  EXPECT_EQ(dl.Download(&first, url, file.wstring(), &sink).kind, cv::DownloadCancelled);
  const std::string kept = ReadAll(file);
  // A cancel after the first read leaves exactly kFirstReadSize bytes, and they match the
  // uncompressed file.
  ASSERT_EQ(kept.size(), cv::kFirstReadSize);
  EXPECT_TRUE(kept == remote.substr(0, kept.size())) << "the file's own bytes, not gzip";
  RecordingObserver second;
  EXPECT_EQ(dl.Download(&second, url, file.wstring(), &sink).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
  EXPECT_TRUE(sink.bytes == remote);
  ASSERT_EQ(second.starts.size(), 1u);
  // The second run starts from the kept bytes with the full uncompressed size as its total.
  EXPECT_EQ(second.starts[0], std::make_pair(std::uint64_t{remote.size()}, std::uint64_t{kept.size()}))
      << "resumed by range, not restarted";
  nginx.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// nginx over TLS (a test authority): a redirect that stays on https is
// followed; one from https to http is refused before anything is asked of
// the plain server (the publisher test server, which logs every request).
TEST(DownloadNginx, RedirectFromHttpsToHttpIsRefused) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  // This plain http server logs every request, which lets the test show that a refused redirect
  // never reached it.
  cvtest::PublisherProcess plain;
  std::string error;
  ASSERT_TRUE(plain.Start(error)) << error;
  const std::string remote = cvtest::TestContent(20'000, 31);
  WriteAll(plain.root() / "a.bin", remote);

  const fs::path dir = cvtest::MakeTempFolder("nginx-tls");
  const std::string d = dir.string();
  // The certificates are issued for localhost, so the TLS base uses that host name.
  ASSERT_TRUE(cvtest::MakeLocalhostCertificates(dir));
  WriteAll(dir / "www" / "a.bin", remote);
  const int tlsPort = cvtest::FreeLoopbackPort();
  const std::string base = "https://localhost:" + std::to_string(tlsPort);
  // A second server block, over TLS, after the plain one the helper writes.
  const std::string tls = "gzip off;\n }\n server {\n  listen 127.0.0.1:" + std::to_string(tlsPort) +
                          " ssl;\n  root " + (dir / "www").string() + ";\n  ssl_certificate " + d +
                          "/srv.pem;\n  ssl_certificate_key " + d + "/srv.key;\n" +
                          "  location = /down.bin { return 302 " + plain.url() + "/a.bin; }\n" +
                          "  location = /stays.bin { return 302 " + base + "/a.bin; }";
  Nginx nginx;
  ASSERT_TRUE(nginx.Start(dir, dir / "www", error, tls)) << error << "\n" << ReadAll(dir / "error.log");

  cv::HttpTimeouts timeouts;
  // The transport trusts the test authority through caFile, without which the TLS handshake would
  // fail.
  timeouts.caFile = d + "/ca.pem";
  auto transport = cv::MakeHttpTransport(timeouts);
  std::uint64_t size = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(base + "/stays.bin"), size).kind, cv::DownloadOk);
  EXPECT_EQ(size, remote.size());
  cv::HttpDownloader dl(*transport);
  EXPECT_EQ(dl.Download(nullptr, W(base + "/stays.bin"), (dir / "stays.tmp").wstring()).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(dir / "stays.tmp") == remote);

  // The redirect to http ends the transfer as a network error, with the target created but left
  // empty. The size probe is refused the same way.
  EXPECT_EQ(dl.Download(nullptr, W(base + "/down.bin"), (dir / "down.tmp").wstring()).kind, cv::DownloadNetworkError);
  EXPECT_EQ(fs::file_size(dir / "down.tmp"), 0u);
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(base + "/down.bin"), size).kind, cv::DownloadNetworkError);
  EXPECT_TRUE(cvtest::Requests(plain.url()).empty()) << "the plain server was asked";
  // The plain server does serve the file to whoever asks it directly.
  EXPECT_EQ(cv::QueryRemoteSize(*transport, W(plain.url() + "/a.bin"), size).kind, cv::DownloadOk);
  // Asked directly, the plain server answers, and its log then holds exactly that one request.
  EXPECT_EQ(cvtest::Requests(plain.url()).size(), 1u);
  nginx.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
