// The native transport over TLS against `openssl s_server -WWW` with a
// certificate from a test authority made here: verified https works, and an
// unknown authority or a name the certificate does not carry is a failure.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download/http_transport.h"
#include "download/manifest_fetch.h"
#include "test_server_process.h"

// posix_spawnp is given this process's environment, so openssl runs with the same variables as the
// test itself.
extern char** environ;

namespace cvtest {
namespace {


bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Each test gets a fresh folder holding a test authority, a certificate for localhost, and
// www/update.txt with the body. It also gets an openssl s_server serving that folder over TLS on a
// free loopback port. TearDown stops the server and removes the folder.
class HttpsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = MakeTempFolder("https");
    const std::string d = dir.string();
    // The authority, and a server certificate for DNS:localhost that it issued.
    ASSERT_TRUE(MakeLocalhostCertificates(dir));
    // With -WWW, s_server serves paths relative to its working directory. The spawn below sets
    // that directory to www, so the file is reached as /update.txt.
    std::filesystem::create_directories(dir / "www");
    std::ofstream(dir / "www" / "update.txt", std::ios::binary) << body;

    port = FreeLoopbackPort();
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-WWW", "-accept",
                                     "127.0.0.1:" + std::to_string(port), "-cert", d + "/srv.pem",
                                     "-key", d + "/srv.key"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server starts inside www, and its stdout and stderr go to /dev/null so its output does
    // not mix with the test's.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, (dir / "www").c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // If the spawn fails, pid stays -1 and TearDown sends no signal.
    ASSERT_EQ(posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Polls every 50 ms for up to 20 s. An assertion failing in SetUp keeps the test body from
    // running against a server that never came up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Accepts(port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "openssl s_server did not come up";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // SIGTERM and then waitpid, so the child is reaped before the next test starts its own server.
  // The error_code keeps a failed removal from throwing.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  const std::string body = "1\r\nhttps://localhost/game/\r\n";
  int port = 0;
  pid_t pid = -1;
};

TEST_F(HttpsTransportTest, OnlyACertificateThatVerifiesForTheHostIsAccepted) {
  struct Case {
    const char* name;
    std::string host;
    bool trustTestAuthority;
    bool fetched;
  };
  const Case cases[] = {
      {"issued for the host by a trusted authority", "localhost", true, true},
      {"authority unknown to the system", "localhost", false, false},
      {"certificate names another host", "127.0.0.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::HttpTimeouts timeouts;
    // Only the trusting cases name the test authority's file. The other case relies on the
    // transport's default trust, which cannot include an authority made in this test.
    if (c.trustTestAuthority) timeouts.caFile = (dir / "ca.pem").string();
    auto transport = cv::MakeHttpTransport(timeouts);
    const std::filesystem::path out = dir / "fetched.txt";
    // The third case connects by address. The certificate carries only DNS:localhost, so the name
    // check must fail even though the authority is trusted.
    const std::string url = "https://" + c.host + ":" + std::to_string(port) + "/update.txt";
    EXPECT_EQ(cv::FetchManifest(*transport, std::wstring(url.begin(), url.end()), out.wstring()), c.fetched);
    if (c.fetched) {
      std::ifstream in(out, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    } else {
      // A refused connection must leave no file behind, not even an empty or partial one.
      EXPECT_FALSE(std::filesystem::exists(out));
    }
    std::filesystem::remove(out);
  }
}

}  // namespace
}  // namespace cvtest
