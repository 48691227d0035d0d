// The HTTP range downloader over WinINet, against the publisher test server
// that tests/harness/with-server starts (CV_TEST_SERVER, CV_TEST_SERVER_ROOT).
#include <gtest/gtest.h>

#include <winsock2.h>  // before windows.h: the test server's control client uses it
#include <windows.h>
#include <shlobj.h>
#include <wininet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "download/manifest_fetch.h"
#include "workflow/digest_record.h"
#include "tests/native/download_case_runner.h"
#include "tests/native/test_server.h"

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

struct InternetCloser {
  void operator()(HINTERNET h) const { InternetCloseHandle(h); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// WinINet used plainly, with none of the downloader's request flags: the
// internet cache and the cookie store take part. The checks that the
// downloader's requests stay out of both use it to show they could see it.
class PlainSession {
 public:
  PlainSession() : m_session(InternetOpenA("Cv_Download", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0)) {}

  // A GET whose body is read to its end; false when it got no answer.
  bool Get(const std::string& url) {
    if (!m_session) return false;
    InternetHandle request(InternetOpenUrlA(m_session.get(), url.c_str(), nullptr, 0,
                                            INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_KEEP_CONNECTION, 0));
    if (!request) return false;
    std::vector<char> buf(cv::kDownloadBufferSize);
    DWORD n = 0;
    while (InternetReadFile(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &n) && n > 0) {
    }
    return true;
  }

 private:
  InternetHandle m_session;
};

class DownloadWin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("CV_TEST_SERVER");
    const char* root = std::getenv("CV_TEST_SERVER_ROOT");
    if (url == nullptr || root == nullptr) GTEST_SKIP() << "run under tests/harness/with-server";
    url_ = url;
    std::string r = root;
    if (!r.empty() && r[0] == '/') {  // the host's folder, seen through drive Z:
      for (auto& c : r) c = c == '/' ? '\\' : c;
      r = "Z:" + r;
    }
    root_ = fs::path(r);
    ASSERT_TRUE(cvtest::SetFaults(url_, "[]"));
    ASSERT_TRUE(cvtest::ClearLog(url_));
    local_ = fs::temp_directory_path() / ("cv-dl-" + std::to_string(GetCurrentProcessId()) + "-" +
                                          std::to_string(++counter_));
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!local_.empty()) fs::remove_all(local_, ec);
  }
  std::vector<cvtest::LoggedRequest> Sent(const std::string& path) const { return cvtest::RequestsFor(url_, path); }

  static inline int counter_ = 0;
  std::string url_;
  fs::path root_;
  fs::path local_;
};

class DownloadWinCases : public DownloadWin, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadWinCases, Transfer) {
  cvtest::RunDownloadCase(GetParam(), root_, url_, local_);
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadWinCases, ::testing::ValuesIn(cvtest::kDownloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Failed transfers: whether the failure is worth another try, and when.
class DownloadWinFailures : public DownloadWin, public ::testing::WithParamInterface<cvtest::FailureCase> {};

TEST_P(DownloadWinFailures, Failure) { cvtest::RunFailureCase(GetParam(), root_, url_, local_); }

INSTANTIATE_TEST_SUITE_P(Table, DownloadWinFailures, ::testing::ValuesIn(cvtest::kFailureCases),
                         [](const auto& info) { return std::string(info.param.transfer.name); });

// A body of unknown length never takes its volume's free space below the reserve.
class DownloadWinReserve : public DownloadWin, public ::testing::WithParamInterface<cvtest::ReserveCase> {};

TEST_P(DownloadWinReserve, Transfer) { cvtest::RunReserveCase(GetParam(), root_, url_, local_); }

INSTANTIATE_TEST_SUITE_P(Table, DownloadWinReserve, ::testing::ValuesIn(cvtest::kReserveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadWin, CancelKeepsTheChunkThenResumes) {
  const std::string remote = cvtest::TestContent(2'000'000, 5);
  WriteAll(root_ / "big.bin", remote);
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "big.bin.tmp";
  RecordingObserver obs;
  obs.cancelAfter = 1;
  EXPECT_EQ(dl.Download(&obs, W(url_ + "/big.bin"), file.wstring()).kind, cv::DownloadCancelled);
  EXPECT_TRUE(obs.progress.empty());
  const std::string kept = ReadAll(file);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), cv::kDownloadBufferSize);
  EXPECT_TRUE(kept == remote.substr(0, kept.size()));

  EXPECT_EQ(dl.Download(nullptr, W(url_ + "/big.bin"), file.wstring()).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
  const auto gets = Sent("/big.bin");
  ASSERT_EQ(cvtest::Methods(gets), "HEAD GET HEAD GET");
  EXPECT_NE(gets[3].headers.find("\r\nRange: bytes=" + std::to_string(kept.size()) + "-2000000\r\n"),
            std::string::npos)
      << gets[3].headers;
}

TEST_F(DownloadWin, MissingFolderIsFileErrorWithoutRequest) {
  WriteAll(root_ / "a.bin", "abc");
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  EXPECT_EQ(dl.Download(nullptr, W(url_ + "/a.bin"), (local_ / "no-such-folder" / "a.bin.tmp").wstring()).kind,
            cv::DownloadFileError);
  EXPECT_TRUE(cvtest::Requests(url_).empty());
}

TEST_F(DownloadWin, FileHeldOpenElsewhereIsFileError) {
  WriteAll(root_ / "a.bin", "abc");
  const fs::path file = local_ / "held.tmp";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  EXPECT_EQ(dl.Download(nullptr, W(url_ + "/a.bin"), file.wstring()).kind, cv::DownloadFileError);
  CloseHandle(h);
}

// The path goes out percent-encoded exactly as given. (Wine stores wide names
// as UTF-8 on the host, so the server's file is named with those bytes.)
TEST_F(DownloadWin, PercentEncodedPathIsSentAsGiven) {
  const std::string remote = cvtest::TestContent(10'000, 13);
  WriteAll(root_ / fs::path(L"\x6e38\x620f data.bin"), remote);
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  const fs::path file = local_ / "g.tmp";
  EXPECT_EQ(dl.Download(nullptr, W(url_ + "/%E6%B8%B8%E6%88%8F%20data.bin"), file.wstring()).kind, cv::DownloadOk);
  EXPECT_TRUE(ReadAll(file) == remote);
  EXPECT_EQ(cvtest::Methods(Sent("/%E6%B8%B8%E6%88%8F%20data.bin")), "HEAD GET");
}

class DownloadWinSize : public DownloadWin, public ::testing::WithParamInterface<cvtest::SizeCase> {};

TEST_P(DownloadWinSize, Query) { cvtest::RunSizeCase(GetParam(), root_, url_); }

INSTANTIATE_TEST_SUITE_P(Table, DownloadWinSize, ::testing::ValuesIn(cvtest::kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadWin, RefusedHeadIsRememberedForTheCheck) { cvtest::RunRefusedHeadIsRemembered(root_, url_); }

// WinINet keeps one connection for the size queries and transfers of one
// transport: no body is left unread.
TEST_F(DownloadWin, OneConnectionForManyRequests) { cvtest::RunOneConnectionForManyRequests(root_, url_, local_); }

// A cookie that the server sets is neither stored nor sent back by the
// downloader's requests (manifests, size queries, transfers).
TEST_F(DownloadWin, CookiesAreNeitherKeptNorSent) {
  WriteAll(root_ / "cookie" / "a.bin", cvtest::TestContent(2000, 4));
  const std::string a = url_ + "/cookie/a.bin";
  ASSERT_TRUE(cvtest::SetFaults(url_, R"([{"path":"*","set_cookie":"cvtest=1; Path=/"}])"));
  const auto sentCookie = [&] {
    for (const auto& q : cvtest::Requests(url_)) {
      if (q.headers.find("Cookie:") != std::string::npos) return true;
    }
    return false;
  };
  {
    auto transport = cv::MakeHttpTransport();
    std::uint64_t size = 0;
    EXPECT_EQ(cv::QueryRemoteSize(*transport, W(a), size).kind, cv::DownloadOk);
    cv::HttpDownloader dl(*transport);
    EXPECT_EQ(dl.Download(nullptr, W(a), (local_ / "a.tmp").wstring()).kind, cv::DownloadOk);
    EXPECT_TRUE(cv::FetchManifest(*transport, W(a), (local_ / "m.txt").wstring()));
  }
  auto again = cv::MakeHttpTransport();
  std::uint64_t size = 0;
  EXPECT_EQ(cv::QueryRemoteSize(*again, W(a), size).kind, cv::DownloadOk);
  EXPECT_GE(cvtest::Requests(url_).size(), 5u);
  EXPECT_FALSE(sentCookie());

  // A plain request does keep the cookie, so the check above could see one.
  PlainSession plain;
  ASSERT_TRUE(plain.Get(a));
  ASSERT_TRUE(plain.Get(a));
  EXPECT_TRUE(sentCookie()) << "WinINet sent no cookie even without the flag";
}

// At 100 KB/s the speed is shown anew at least once a second.
TEST_F(DownloadWin, SlowTransferReportsProgressEverySecond) {
  WriteAll(root_ / "slow.bin", cvtest::TestContent(400'000, 23));
  ASSERT_TRUE(cvtest::SetFaults(url_, R"([{"path":"/slow.bin","when_range":true,"rate":100000}])"));
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  cvtest::SpeedTexts obs;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(dl.Download(&obs, W(url_ + "/slow.bin"), (local_ / "slow.tmp").wstring()).kind, cv::DownloadOk);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(seconds, 3.0) << "the rate rule paces the body";
  EXPECT_GE(static_cast<double>(obs.shown), seconds) << obs.shown << " speed texts in " << seconds << " s";
}

// A server that holds back its answer's head: the request ends at its
// deadline although WinINet's call still waits, and the transport lets go of
// that call at once.
TEST_F(DownloadWin, RequestDeadlineEndsAHeldBackAnswer) { cvtest::RunHeldBackAnswer(root_, url_); }

// A manifest cut off by the server is a failed fetch with WinINet too, which
// may report the early close as the end of the body.
TEST_F(DownloadWin, CutOffManifestIsAFailedFetch) {
  const std::string body = cvtest::TestContent(256 * 1024, 3);
  WriteAll(root_ / "update.txt", body);
  struct Case {
    const char* name;
    const char* faults;
    bool ok;
  };
  const Case cases[] = {
      {"whole", "[]", true},
      {"cut half-way", R"([{"path":"/update.txt","drop_after":131072}])", false},
      {"cut after a few bytes", R"([{"path":"/update.txt","drop_after":100}])", false},
      // Not here: a chunked body cut short. WinINet (Wine 8) reports that
      // as the end of the body, in the middle of a chunk or between two,
      // and nothing it offers tells the two apart.
      {"chunked and whole", R"([{"path":"/update.txt","chunked":true}])", true},
      {"redirect to itself", R"([{"path":"/update.txt","redirect":"/update.txt"}])", false},
  };
  const fs::path local = local_ / "update.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cvtest::SetFaults(url_, c.faults));
    auto transport = cv::MakeHttpTransport();
    EXPECT_EQ(cv::FetchManifest(*transport, W(url_ + "/update.txt"), local.wstring()), c.ok);
    if (c.ok) {
      EXPECT_TRUE(ReadAll(local) == body);
    } else {
      EXPECT_FALSE(fs::exists(local));
    }
  }
}

// The digest record is replaced through a rename over the old one.
TEST_F(DownloadWin, DigestRecordReplacesItself) {
  const std::wstring dir = local_.wstring() + L"\\";
  WriteAll(local_ / "a.bin", "abc");
  const auto stamp = cv::StampOf(dir + L"a.bin");
  ASSERT_TRUE(stamp);
  cv::DigestRecord first;
  first.Set(L"a.bin", *stamp, std::string(32, '1'));
  ASSERT_TRUE(first.Save(dir));
  cv::DigestRecord second;
  second.Set(L"a.bin", *stamp, std::string(32, '2'));
  second.Set(L"\x6e38\x620f\\b.bin", *stamp, std::string(32, '3'));
  ASSERT_TRUE(second.Save(dir));
  const cv::DigestRecord back = cv::DigestRecord::Load(dir);
  EXPECT_EQ(back.Find(L"a.bin", *stamp), std::string(32, '2'));
  EXPECT_EQ(back.Find(L"\x6e38\x620f\\b.bin", *stamp), std::string(32, '3'));
  EXPECT_FALSE(fs::exists(local_ / "cvdigest.dat.tmp"));
}

// --- the internet cache -----------------------------------------------------

// True when a file with exactly these bytes lies anywhere under `dir`.
bool CacheHolds(const fs::path& dir, const std::string& bytes) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->file_size(e2) != bytes.size()) continue;
    if (ReadAll(it->path()) == bytes) return true;
  }
  return false;
}

fs::path InternetCacheFolder() {
  wchar_t buf[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE, nullptr, 0, buf) != S_OK) return {};
  return fs::path(buf);
}

bool CacheEntryExists(const std::string& url) {
  DWORD size = 0;
  GetUrlCacheEntryInfoA(url.c_str(), nullptr, &size);
  return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

TEST_F(DownloadWin, NothingLandsInTheInternetCache) {
  const fs::path cache = InternetCacheFolder();
  ASSERT_FALSE(cache.empty());
  const std::string remote = cvtest::TestContent(300'000, GetTickCount());
  WriteAll(root_ / "nocache.bin", remote);
  WriteAll(root_ / "cached.bin", remote);

  {
    auto transport = cv::MakeHttpTransport();
    cv::HttpDownloader dl(*transport);
    EXPECT_EQ(dl.Download(nullptr, W(url_ + "/nocache.bin"), (local_ / "nocache.tmp").wstring()).kind, cv::DownloadOk);
    std::uint64_t size = 0;
    EXPECT_EQ(cv::QueryRemoteSize(*transport, W(url_ + "/nocache.bin"), size).kind, cv::DownloadOk);
  }
  EXPECT_FALSE(CacheEntryExists(url_ + "/nocache.bin"));
  EXPECT_FALSE(CacheHolds(cache, remote)) << "a copy of the download is in " << cache.string();

  // The same fetch without the cache flags leaves a copy: the check above can see one.
  {
    PlainSession plain;
    ASSERT_TRUE(plain.Get(url_ + "/cached.bin"));
  }
  EXPECT_TRUE(CacheEntryExists(url_ + "/cached.bin") || CacheHolds(cache, remote))
      << "the cache check found nothing even for a cached fetch";
}

}  // namespace
