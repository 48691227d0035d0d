// Fetching the manifests: only a complete 200 answer gives a local copy; a
// stall ends the fetch, a slow but moving transfer does not.
#include "download/manifest_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "download/http_transport.h"
#include "test_server.h"
#include "test_server_process.h"

namespace cvtest {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server publishes a 256 KiB body, and each case sets its faults before fetching over an older
// local copy. Success must replace that copy with exactly the body. Failure must remove it.
TEST(ManifestFetchTest, OnlyACompleteOkAnswerIsKept) {
  PublisherProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  // 256 KiB makes drop_after 131072 cut exactly half-way. At rate 131072 the whole transfer takes
  // about 2 s, longer than the 1 s receive time-out, yet no single gap reaches it.
  const std::string body = TestContent(256 * 1024, 3);
  std::ofstream(server.root() / "update.txt", std::ios::binary) << body;
  const fs::path local = MakeTempFolder("cv_fetch") / "update.txt";

  struct Case {
    const char* name;
    const char* faults;
    bool ok;
  };
  // As the expected results show, a redirect marked once is given a single time, so following it
  // reaches the file. An unmarked redirect back to the start loops until the fetch gives up.
  const Case cases[] = {
      {"200", "[]", true},
      {"403 page", R"([{"path":"/update.txt","status":403,"body":"<html>403</html>"}])", false},
      {"404 page starting with 1", R"([{"path":"/update.txt","status":404,"body":"1\r\nhttp://h/\r\n"}])", false},
      {"500 page", R"([{"path":"/update.txt","status":500}])", false},
      {"connection dropped", R"([{"path":"/update.txt","drop_after":1000}])", false},
      {"cut half-way", R"([{"path":"/update.txt","drop_after":131072}])", false},
      {"chunked, cut half-way", R"([{"path":"/update.txt","chunked":true,"drop_after":131072}])", false},
      {"chunked without its last chunk", R"([{"path":"/update.txt","chunked":true,"no_last_chunk":true}])", false},
      {"chunked and whole", R"([{"path":"/update.txt","chunked":true}])", true},
      {"redirect to itself", R"([{"path":"/update.txt","redirect":"/update.txt"}])", false},
      {"two addresses in a loop", R"([{"path":"/update.txt","redirect":"/files/update.txt"},{"path":"/files/update.txt","redirect":"/update.txt"}])", false},
      {"redirected twice", R"([{"path":"/update.txt","redirect":"/files/update.txt","once":true},{"path":"/files/update.txt","redirect":"/update.txt"}])", true},
      {"redirected to the file", R"([{"path":"/update.txt","redirect":"/update.txt?v=2","once":true}])", true},
      // No byte for longer than the receive time-out (1 s here).
      {"stalled", R"([{"path":"/update.txt","stall":3,"stall_after":1000}])", false},
      // Pieces every half second: slower on the whole than the time-out, never stalled.
      {"slow but moving", R"([{"path":"/update.txt","rate":131072}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFaults(server.url(), c.faults));
    // An older copy is written before every fetch. A failed fetch must delete it rather than leave
    // it in place, and a successful one must overwrite it.
    std::ofstream(local, std::ios::binary) << "an older copy";
    // The second value is the 1 s receive time-out that the stalled case exceeds with its 3 s
    // pause.
    auto transport = cv::MakeHttpTransport(cv::HttpTimeouts{5000, 1000});
    // The server URL is ASCII, so widening it character by character keeps it unchanged.
    const std::wstring url = std::wstring(server.url().begin(), server.url().end()) + L"/update.txt";
    EXPECT_EQ(cv::FetchManifest(*transport, url, local.wstring()), c.ok);
    if (c.ok) {
      EXPECT_EQ(Slurp(local), body);
    } else {
      EXPECT_FALSE(fs::exists(local));
    }
  }
  fs::remove_all(local.parent_path());
}

// Failures worth another try are tried again, at most three times in all,
// each after a wait the caller does (here: only recorded, nothing sleeps).
TEST(ManifestFetchTest, TransientFailuresAreTriedAgain) {
  PublisherProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  const std::string body = TestContent(256 * 1024, 4);
  std::ofstream(server.root() / "update.txt", std::ios::binary) << body;
  const fs::path local = MakeTempFolder("cv_fetch_retry") / "update.txt";

  struct Wait {
    std::uint32_t atLeast;
    std::uint32_t atMost;
  };
  struct Case {
    const char* name;
    const char* faults;
    bool ok;
    const char* gets;  // the requests sent
    std::vector<Wait> waits;
    bool stopAtWait = false;  // the wait is cut short by a stop
  };
  // The ranges show the backoff. The first wait is at most 1000 ms and the second at most 2000 ms,
  // with no wait after the third request. A Retry-After of 3 gives exactly 3000 ms, and 600 is
  // capped at 60000. Codes 403 and 404 are not retried even when they name a wait. The redirect
  // loop ends after six GETs with no waits between them.
  const Case cases[] = {
      {"503, then 200", R"([{"path":"/update.txt","status":503,"once":true}])", true, "GET GET", {{0, 1000}}},
      {"503 naming its wait, then 200", R"([{"path":"/update.txt","status":503,"retry_after":"3","once":true}])",
       true, "GET GET", {{3000, 3000}}},
      {"429, 500, then 200",
       R"([{"path":"/update.txt","status":429,"once":true},{"path":"/update.txt","status":500,"once":true}])", true,
       "GET GET GET", {{0, 1000}, {0, 2000}}},
      {"408, 504, then 200",
       R"([{"path":"/update.txt","status":408,"once":true},{"path":"/update.txt","status":504,"once":true}])", true,
       "GET GET GET", {{0, 1000}, {0, 2000}}},
      {"three 500s", R"([{"path":"/update.txt","status":500}])", false, "GET GET GET", {{0, 1000}, {0, 2000}}},
      {"three 502s naming a wait past the cap", R"([{"path":"/update.txt","status":502,"retry_after":"600"}])", false,
       "GET GET GET", {{60000, 60000}, {60000, 60000}}},
      {"404", R"([{"path":"/update.txt","status":404}])", false, "GET", {}},
      {"403", R"([{"path":"/update.txt","status":403,"retry_after":"1"}])", false, "GET", {}},
      {"redirect to itself", R"([{"path":"/update.txt","redirect":"/update.txt"}])", false,
       "GET GET GET GET GET GET", {}},
      {"cut off, then whole", R"([{"path":"/update.txt","drop_after":131072,"once":true}])", true, "GET GET",
       {{0, 1000}}},
      {"chunked without its last chunk, then whole",
       R"([{"path":"/update.txt","chunked":true,"no_last_chunk":true,"once":true}])", true, "GET GET", {{0, 1000}}},
      {"cut off every time", R"([{"path":"/update.txt","drop_after":1000}])", false, "GET GET GET",
       {{0, 1000}, {0, 2000}}},
      {"a stop during the wait", R"([{"path":"/update.txt","status":503}])", false, "GET", {{0, 1000}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFaults(server.url(), c.faults));
    // Clearing the server's log makes RequestsFor count only this case's requests.
    ASSERT_TRUE(ClearLog(server.url()));
    std::ofstream(local, std::ios::binary) << "an older copy";
    auto transport = cv::MakeHttpTransport(cv::HttpTimeouts{5000, 1000});
    const std::wstring url = std::wstring(server.url().begin(), server.url().end()) + L"/update.txt";
    std::vector<std::uint32_t> waits;
    // The callback only records the wait. Returning false stands for a stop, and the stop case
    // then ends after its first GET and its first wait.
    const cv::RetryWait wait = [&](std::uint32_t ms) {
      waits.push_back(ms);
      return !c.stopAtWait;
    };
    // The default deadline is passed explicitly because the wait callback is the fifth argument.
    EXPECT_EQ(cv::FetchManifest(*transport, url, local.wstring(), cv::kManifestFetchMs, wait), c.ok);
    if (c.ok) {
      EXPECT_EQ(Slurp(local), body);
    } else {
      EXPECT_FALSE(fs::exists(local));
    }
    EXPECT_EQ(Methods(RequestsFor(server.url(), "/update.txt")), c.gets);
    // The sizes are asserted before indexing, so a missing wait fails the case instead of reading
    // past the vector.
    ASSERT_EQ(waits.size(), c.waits.size());
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_GE(waits[i], c.waits[i].atLeast) << i;
      EXPECT_LE(waits[i], c.waits[i].atMost) << i;
    }
  }
  fs::remove_all(local.parent_path());
}

// A fetch that moves but takes longer than its deadline fails.
TEST(ManifestFetchTest, DeadlineEndsASlowFetch) {
  PublisherProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  std::ofstream(server.root() / "update.txt", std::ios::binary) << TestContent(64 * 1024, 5);
  const fs::path local = MakeTempFolder("cv_fetch_deadline") / "update.txt";
  // 64 KiB at 8192 bytes per second would take about 8 s. Bytes keep arriving, so the receive
  // time-out never fires, and only the 1500 ms deadline can end the fetch.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/update.txt","rate":8192}])"));
  auto transport = cv::MakeHttpTransport();
  const std::wstring url = std::wstring(server.url().begin(), server.url().end()) + L"/update.txt";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cv::FetchManifest(*transport, url, local.wstring(), 1500));
  // Finishing in under 5 s shows the fetch stopped near its deadline, not when the transfer
  // completed.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_FALSE(fs::exists(local));
  fs::remove_all(local.parent_path());
}

// ASCII is kept as is. Other characters, and blanks and controls such as space, tab and DEL,
// become their UTF-8 bytes in upper-case percent escapes. For example, 中 (U+4E2D) becomes
// %E4%B8%AD. The emoji arrives as a single wchar_t and becomes four bytes, %F0%9F%98%80.
TEST(ManifestFetchTest, AddressIsSentAsAscii) {
  EXPECT_EQ(cv::ManifestUrlText(L"http://h:8080/a/update.txt?v=1"), "http://h:8080/a/update.txt?v=1");
  EXPECT_EQ(cv::ManifestUrlText(L"http://h/中 文.txt"), "http://h/%E4%B8%AD%20%E6%96%87.txt");
  EXPECT_EQ(cv::ManifestUrlText(L"http://h/\U0001F600"), "http://h/%F0%9F%98%80");
  EXPECT_EQ(cv::ManifestUrlText(L"http://h/a\tb\x7f"), "http://h/a%09b%7F");
}

}  // namespace
}  // namespace cvtest
