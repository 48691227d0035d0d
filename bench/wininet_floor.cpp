// The least fetcher of a game's files over WinINet: the floor that the
// platform sets for the program's own transfers (bench/floor.sh). Each of
// `threads` threads keeps one connection, takes the next file, GETs it,
// reads the body in 512 KiB reads into "<file>.tmp" with the MD5 computed
// beside the writing (advapi32's MD5Update), compares it with the listed
// digest and renames the file to its final name. No sidecar, no record, no
// window, no retry: any failure ends the run with exit code 1.
//
//   wininet_floor <host> <port> <list> <folder> <threads>
//
// <list>: one line per file, "<url path>\t<relative path>\t<md5 hex>", the
// relative path with backslashes and its folders already made. Prints
// "ms <milliseconds>" from the first request to the last rename.
#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
// advapi32's MD5, which no MinGW header declares.
struct Md5Context {
  ULONG count[2];
  ULONG state[4];
  unsigned char input[64];
  unsigned char digest[16];
};
void WINAPI MD5Init(Md5Context* context);
void WINAPI MD5Update(Md5Context* context, const unsigned char* data, unsigned int length);
void WINAPI MD5Final(Md5Context* context);
}

namespace {

struct Job {
  std::string urlPath;
  std::wstring finalPath;
  std::string digest;
};

constexpr DWORD kReadSize = 512 * 1024;
constexpr DWORD kRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                                INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_KEEP_CONNECTION;

std::wstring Widen(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                    static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return w;
}

std::string Hex(const unsigned char* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kDigits[digest[i] >> 4];
    s += kDigits[digest[i] & 15];
  }
  return s;
}

// One file: GET, write and hash, compare, rename.
bool Fetch(HINTERNET connection, const Job& job, std::vector<unsigned char>& buffer) {
  HINTERNET request = HttpOpenRequestA(connection, "GET", job.urlPath.c_str(), nullptr, nullptr, nullptr,
                                       kRequestFlags, 0);
  if (!request) return false;
  DWORD status = 0, size = sizeof status;
  bool ok = HttpSendRequestA(request, nullptr, 0, nullptr, 0) &&
            HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
            status == 200;
  const std::wstring partial = job.finalPath + L".tmp";
  HANDLE file = ok ? CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr)
                   : INVALID_HANDLE_VALUE;
  ok = ok && file != INVALID_HANDLE_VALUE;
  Md5Context md5;
  MD5Init(&md5);
  while (ok) {
    DWORD got = 0;
    if (!InternetReadFile(request, buffer.data(), kReadSize, &got)) ok = false;
    if (!ok || got == 0) break;
    DWORD written = 0;
    ok = WriteFile(file, buffer.data(), got, &written, nullptr) && written == got;
    MD5Update(&md5, buffer.data(), got);
  }
  InternetCloseHandle(request);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!ok) return false;
  MD5Final(&md5);
  if (Hex(md5.digest) != job.digest) return false;
  return MoveFileExW(partial.c_str(), job.finalPath.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: wininet_floor <host> <port> <list> <folder> <threads>\n");
    return 2;
  }
  const std::string host = argv[1];
  const auto port = static_cast<INTERNET_PORT>(std::stoi(argv[2]));
  const std::wstring folder = Widen(argv[4]);
  const int threads = std::stoi(argv[5]);
  std::vector<Job> jobs;
  std::ifstream list(argv[3]);
  for (std::string line; std::getline(list, line);) {
    const std::size_t a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    jobs.push_back(Job{line.substr(0, a), folder + Widen(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }

  DWORD most = 16;
  InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &most, sizeof most);
  InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &most, sizeof most);
  HINTERNET session = InternetOpenA("wininet_floor", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) return 1;

  LARGE_INTEGER frequency, begin, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      HINTERNET connection =
          InternetConnectA(session, host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
      std::vector<unsigned char> buffer(kReadSize);
      for (std::size_t i = next++; connection && i < jobs.size() && !failed; i = next++) {
        if (!Fetch(connection, jobs[i], buffer)) {
          std::fprintf(stderr, "failed: %s\n", jobs[i].urlPath.c_str());
          failed = true;
        }
      }
      if (!connection) failed = true;
      else InternetCloseHandle(connection);
    });
  }
  for (std::thread& t : pool) t.join();
  QueryPerformanceCounter(&end);
  InternetCloseHandle(session);
  if (failed) return 1;
  std::printf("ms %.1f\n", 1000.0 * static_cast<double>(end.QuadPart - begin.QuadPart) /
                               static_cast<double>(frequency.QuadPart));
  return 0;
}
