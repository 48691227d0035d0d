// The cost of one request: fetches a list of small files one after another
// on one kept-alive connection, through the program's transport
// (IHttpTransport: WinINet on Windows, libcurl natively), on Windows also
// through WinHTTP (the system's other HTTP client), and through a plain
// HTTP/1.1 client on the system's sockets (the least any transport needs),
// in interleaved rounds; and, apart from the network, what placing each file
// costs at least: creating it, writing its bytes, closing it and renaming
// it, with the system's own calls, in FOLDER. Prints per way the median
// seconds and process CPU seconds of a round:
//   request_bench HOST PORT ROUNDS FOLDER PATH...
//   -> "transport <seconds> <cpu seconds> <bytes>", "inet ..." and "winhttp ..."
//      (Windows only: WinINet called directly, WinHTTP),
//      "sockets ..." and "files ..." lines
// Only for measuring: the plain client knows Content-Length bodies and
// nothing else.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#endif

#include "download/http_transport.h"

#ifdef _WIN32
// In request_bench_wininet.cpp: wininet.h and winhttp.h do not go together.
long long FetchByWinInet(const std::string& host, int port, const std::vector<std::string>& paths);
#endif

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
double CpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
#endif

// GETs every path on one connection; the body bytes, or -1 on any failure.
long long FetchBySockets(const std::string& host, int port, const std::vector<std::string>& paths) {
  const Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  to.sin_addr.s_addr = inet_addr(host.c_str());
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    CloseSocket(s);
    return -1;
  }
  std::vector<char> buffer(256 * 1024);
  std::string pending;  // bytes read past the last body
  long long total = 0;
  for (const std::string& path : paths) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " +
                                cv::kHttpUserAgent + "\r\n\r\n";
    if (send(s, request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) break;
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      const int n = static_cast<int>(recv(s, buffer.data(), static_cast<int>(buffer.size()), 0));
      if (n <= 0) {
        CloseSocket(s);
        return -1;
      }
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::size_t at = pending.find("Content-Length: ");
    if (pending.compare(0, 12, "HTTP/1.1 200") != 0 || at == std::string::npos || at > headEnd) break;
    long long left = std::strtoll(pending.c_str() + at + 16, nullptr, 10);
    pending.erase(0, headEnd + 4);
    const long long inHand = std::min<long long>(left, static_cast<long long>(pending.size()));
    pending.erase(0, static_cast<std::size_t>(inHand));
    total += inHand;
    left -= inHand;
    while (left > 0) {
      const int n = static_cast<int>(recv(s, buffer.data(), static_cast<int>(std::min<long long>(left, static_cast<long long>(buffer.size()))), 0));
      if (n <= 0) {
        CloseSocket(s);
        return -1;
      }
      left -= n;
      total += n;
    }
  }
  CloseSocket(s);
  return total;
}

long long FetchByTransport(const std::string& base, const std::vector<std::string>& paths) {
  std::unique_ptr<cv::IHttpTransport> t = cv::MakeHttpTransport();
  std::vector<char> buffer(256 * 1024);
  long long total = 0;
  for (const std::string& path : paths) {
    std::uint32_t status = 0;
    if (!t->OpenGet(base + path, "") || !t->StatusCode(status) || status != 200) return -1;
    for (;;) {
      const std::int64_t n = t->Read(buffer.data(), buffer.size());
      if (n == cv::kReadEnd) break;
      if (n < 0 && n != cv::kReadNothingYet) return -1;
      if (n > 0) total += n;
    }
    t->Close();
  }
  return total;
}

#ifdef _WIN32
// GETs every path on one WinHTTP connection (kept alive by WinHTTP itself).
long long FetchByWinHttp(const std::string& host, int port, const std::vector<std::string>& paths) {
  const std::wstring agent(cv::kHttpUserAgent, cv::kHttpUserAgent + std::char_traits<char>::length(cv::kHttpUserAgent));
  const std::wstring wideHost(host.begin(), host.end());
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return -1;
  HINTERNET connection = WinHttpConnect(session, wideHost.c_str(), static_cast<INTERNET_PORT>(port), 0);
  std::vector<char> buffer(256 * 1024);
  long long total = connection ? 0 : -1;
  for (const std::string& path : paths) {
    if (total < 0) break;
    const std::wstring widePath(path.begin(), path.end());
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", widePath.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    DWORD status = 0, size = sizeof status;
    if (!request || !WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr) ||
        !WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX) ||
        status != 200) {
      total = -1;
    }
    while (total >= 0) {
      DWORD n = 0;
      if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) {
        total = -1;
      } else if (n == 0) {
        break;
      } else {
        total += n;
      }
    }
    if (request) WinHttpCloseHandle(request);
  }
  if (connection) WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return total;
}
#endif

// Writes `perFile` bytes to one new file per path in `folder` and gives each
// its final name; the bytes written, or -1. The files are deleted after the round.
long long PlaceFiles(const std::string& folder, std::size_t count, std::size_t perFile) {
  const std::vector<char> bytes(perFile, 'x');
  long long total = 0;
  std::vector<std::string> placed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = folder + "/f" + std::to_string(i);
    const std::string partial = name + ".tmp";
#ifdef _WIN32
    HANDLE h = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    DWORD n = 0;
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
    CloseHandle(h);
    if (!ok || !MoveFileExA(partial.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING)) return -1;
#else
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!ok || std::rename(partial.c_str(), name.c_str()) != 0) return -1;
#endif
    total += static_cast<long long>(perFile);
    placed.push_back(name);
  }
  for (const std::string& name : placed) std::remove(name.c_str());
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: request_bench HOST PORT ROUNDS FOLDER PATH...\n");
    return 2;
  }
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int rounds = std::max(1, std::atoi(argv[3]));
  const std::string folder = argv[4];
  const std::vector<std::string> paths(argv + 5, argv + argc);
  const std::string base = "http://" + host + ":" + std::to_string(port);
  struct Way {
    const char* name;
    std::vector<double> seconds, cpu;
    long long bytes = 0;
  };
  std::vector<Way> ways{{"transport", {}, {}, 0}, {"sockets", {}, {}, 0}, {"files", {}, {}, 0}};
#ifdef _WIN32
  ways.insert(ways.begin() + 1, Way{"winhttp", {}, {}, 0});
  ways.insert(ways.begin() + 1, Way{"inet", {}, {}, 0});
#endif
  for (int r = 0; r < rounds; ++r) {
    for (Way& w : ways) {
      const double cpu0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      switch (w.name[0]) {
        case 't': w.bytes = FetchByTransport(base, paths); break;
        case 's': w.bytes = FetchBySockets(host, port, paths); break;
#ifdef _WIN32
        case 'w': w.bytes = FetchByWinHttp(host, port, paths); break;
        case 'i': w.bytes = FetchByWinInet(host, port, paths); break;
#endif
        default: w.bytes = PlaceFiles(folder, paths.size(), static_cast<std::size_t>(ways[0].bytes) / paths.size());
      }
      w.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      w.cpu.push_back(CpuSeconds() - cpu0);
      if (w.bytes < 0) {
        std::fprintf(stderr, "request_bench: %s failed\n", w.name);
        return 1;
      }
    }
  }
  for (const Way& w : ways) std::printf("%s %.4f %.4f %lld\n", w.name, Median(w.seconds), Median(w.cpu), w.bytes);
  return 0;
}
