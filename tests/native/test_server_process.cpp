/*
 * Starts the publisher test server script as a child process on a fresh temporary root with port
 * 0, reads the "PORT <n>" line it writes to its standard output, and builds the loopback URL from
 * that port. Stop ends the child with SIGTERM, falls back to SIGKILL, and removes the root. The
 * destructor calls Stop, so the child and the folder go with the object. Helpers find a free
 * loopback port, make temporary folders with mkdtemp, and have openssl issue a test authority and
 * a localhost certificate.
 */
#include "tests/native/test_server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstdlib>
#include <thread>
#include <vector>

// Passed to posix_spawn so the child inherits the test process's environment.
extern char** environ;

namespace cvtest {

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. Returns
// 0 when socket, bind or getsockname fails.
int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The && makes getsockname run only after bind succeeded; `len` is both input and output.
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(s);
  return ok ? ntohs(a.sin_port) : 0;
}

// mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated copy. Tag
// "server" gives "<temp>/cv-server-XXXXXX". On failure the result is empty, which Start checks.
std::filesystem::path MakeTempFolder(const char* tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string("cv-") + tag + "-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return {};
  return std::filesystem::path(buf.data());
}

PublisherProcess::~PublisherProcess() { Stop(); }

bool PublisherProcess::Start(std::string& error) {
  m_root = MakeTempFolder("server");
  if (m_root.empty()) {
    error = "cannot make a temporary folder";
    return false;
  }
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto fd 1 gives the child a copy without
  // that flag, so the child still keeps its stdout.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  const std::string script = std::string(CV_SOURCE_DIR) + "/tools/publisher_server.py";
  const std::string root = m_root.string();
  std::vector<std::string> args = {CV_PYTHON, script, "--root", root, "--port", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const int rc = posix_spawn(&m_pid, CV_PYTHON, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end before reading, so that once the child exits, read returns 0
  // instead of blocking.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    m_pid = -1;
    error = "cannot start the test server";
    return false;
  }
  // First line: "PORT <n>".
  std::string line;
  // Polls in 500 ms slices so the 30-second deadline is rechecked. The loop ends at the first
  // newline, at end of file, or on a read error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char c[64];
    const ssize_t n = read(fds[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // rfind at position 0 is a starts-with test. Empty or partial output fails here, and Stop reaps
  // the child and removes the folder.
  if (line.rfind("PORT ", 0) != 0) {
    error = "the test server did not report its port: " + line;
    Stop();
    return false;
  }
  m_url = "http://127.0.0.1:" + std::to_string(std::atoi(line.c_str() + 5));
  return true;
}

// Resets m_pid to -1 and clears m_root, so a second call, such as the destructor after a failed
// Start, does nothing.
void PublisherProcess::Stop() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    int status = 0;
    bool gone = false;
    // Checks up to 100 times, 50 ms apart (about five seconds), for the child to exit. After that
    // it sends SIGKILL and waits without WNOHANG, so the child is always reaped.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = waitpid(m_pid, &status, WNOHANG) == m_pid;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  if (!m_root.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of Stop or the destructor.
    std::filesystem::remove_all(m_root, ec);
    m_root.clear();
  }
}

bool MakeLocalhostCertificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  // Writes the subjectAltName extension that the last command puts into the server certificate.
  std::ofstream(dir / "srv.ext") << "subjectAltName=DNS:localhost\n";
  // The && chain stops at the first openssl command that fails. Each command's output is
  // discarded.
  return sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ca.key") &&
         sh("openssl req -x509 -new -key " + d + "/ca.key -sha256 -days 30 -subj /CN=cv-test-ca"
            " -addext basicConstraints=critical,CA:TRUE -out " + d + "/ca.pem") &&
         sh("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/srv.key") &&
         sh("openssl req -new -key " + d + "/srv.key -subj /CN=localhost -out " + d + "/srv.csr") &&
         sh("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -days 30 -sha256 -extfile " + d + "/srv.ext -out " + d + "/srv.pem");
}

}  // namespace cvtest
