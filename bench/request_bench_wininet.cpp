// The WinINet way of request_bench.cpp, apart because wininet.h and
// winhttp.h do not go together in one file.
#include <windows.h>
#include <wininet.h>

#include <string>
#include <vector>

#include "download/http_transport.h"

// GETs every path on one WinINet connection with the transport's request
// flags, every call made on the calling thread (the transport makes its
// blocking calls on a thread of its own, so that none waits past its time).
long long FetchByWinInet(const std::string& host, int port, const std::vector<std::string>& paths) {
  HINTERNET session = InternetOpenA(cv::kHttpUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) return -1;
  HINTERNET connection = InternetConnectA(session, host.c_str(), static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
  constexpr DWORD kFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY |
                           INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_KEEP_CONNECTION;
  std::vector<char> buffer(256 * 1024);
  long long total = connection ? 0 : -1;
  for (const std::string& path : paths) {
    if (total < 0) break;
    HINTERNET request = HttpOpenRequestA(connection, "GET", path.c_str(), nullptr, nullptr, nullptr, kFlags, 1);
    DWORD status = 0, size = sizeof status;
    if (!request || !HttpSendRequestA(request, nullptr, 0, nullptr, 0) ||
        !HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) ||
        status != 200) {
      total = -1;
    }
    while (total >= 0) {
      DWORD n = 0;
      if (!InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) {
        total = -1;
      } else if (n == 0) {
        break;
      } else {
        total += n;
      }
    }
    if (request) InternetCloseHandle(request);
  }
  if (connection) InternetCloseHandle(connection);
  InternetCloseHandle(session);
  return total;
}
