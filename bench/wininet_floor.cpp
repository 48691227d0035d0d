// The least fetcher of a game's files over WinINet: the floor that the
// platform sets for the program's own transfers (bench/floor.sh). Each of
// `threads` threads keeps one connection, takes the next file, GETs it,
// reads the body in 512 KiB reads into "<file>.tmp" with the MD5 computed
// beside the writing (advapi32's MD5Update), compares it with the listed
// digest and renames the file to its final name. No sidecar, no record, no
// window, no retry: any failure ends the run with exit code 1.
//
//   wininet_floor <host> <port> <list> <folder> <threads> [steps]
//
// <list>: one line per file, "<url path>\t<relative path>\t<md5 hex>", the
// relative path with backslashes and its folders already made. Prints
// "ms <milliseconds>" from the first request to the last rename.
//
// [steps]: comma-separated steps of the program's own added one at a time,
// so that the bench can tell what each costs under Wine:
//   calls    every WinINet call that waits on the network made on a thread
//            of the connection's own, the fetching thread waiting for it
//   connect  InternetCrackUrl and InternetConnect for every file
//   avail    InternetQueryDataAvailable before every read
//   attrs    eight attribute queries of the file's names before the GET
//   crt      the file written through the C runtime (_wopen, _write)
//   sidecar  a 32-byte file beside it written before the GET, deleted after
#include <windows.h>
#include <wininet.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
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

struct Steps {
  bool calls = false, connect = false, avail = false, attrs = false, crt = false, sidecar = false;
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

// Runs calls on a thread of its own, one at a time, the caller waiting for
// each (the "calls" step); without the step, on the caller's thread.
class CallThread {
 public:
  explicit CallThread(bool own) {
    if (own) m_thread = std::thread([this] { Loop(); });
  }
  ~CallThread() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quit = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  void Run(const std::function<void()>& call) {
    if (!m_thread.joinable()) return call();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_call = &call;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_call == nullptr; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [this] { return m_call != nullptr || m_quit; });
      if (m_call == nullptr) return;
      lock.unlock();
      (*m_call)();
      lock.lock();
      m_call = nullptr;
      m_cv.notify_all();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  const std::function<void()>* m_call = nullptr;
  bool m_quit = false;
  std::thread m_thread;
};

// The partial file, written with the system's calls or the C runtime's.
class Output {
 public:
  Output(const std::wstring& path, bool crt) {
    if (crt) {
      m_fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0666);
    } else {
      m_handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
  }
  ~Output() { Close(); }
  void Close() {
    if (m_fd >= 0) _close(m_fd);
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    m_fd = -1;
    m_handle = INVALID_HANDLE_VALUE;
  }
  bool Open() const { return m_fd >= 0 || m_handle != INVALID_HANDLE_VALUE; }
  bool Write(const unsigned char* data, DWORD n) {
    if (m_fd >= 0) return _write(m_fd, data, n) == static_cast<int>(n);
    DWORD written = 0;
    return WriteFile(m_handle, data, n, &written, nullptr) && written == n;
  }

 private:
  int m_fd = -1;
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

struct Connection {
  HINTERNET session;
  HINTERNET handle;  // the thread's own connection, or null with the "connect" step
  const std::string& host;
  INTERNET_PORT port;
};

void QueryNames(const std::wstring& path) {
  const std::wstring folder = path.substr(0, path.rfind(L'\\'));
  for (const std::wstring& name : {folder, path, path + L".tmp", path + L".des", path + L".dlt", folder, path,
                                   path + L".dlt"}) {
    GetFileAttributesW(name.c_str());
  }
}

bool WriteSidecar(const std::wstring& path, const std::string& digest) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, digest.data(), static_cast<DWORD>(digest.size()), &written, nullptr) != 0;
  CloseHandle(h);
  return ok;
}

// One file: GET, write and hash, compare, rename. Null when it is in
// place, else what failed.
const char* Fetch(const Connection& c, const Job& job, const Steps& steps, CallThread& calls,
           std::vector<unsigned char>& buffer) {
  if (steps.attrs) QueryNames(job.finalPath);
  if (steps.sidecar && !WriteSidecar(job.finalPath + L".des", job.digest)) return "sidecar";
  HINTERNET connection = c.handle;
  if (!connection) {
    const std::string url = "http://" + c.host + ":" + std::to_string(c.port) + job.urlPath;
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    char host[256], path[2048];
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = sizeof path;
    if (!InternetCrackUrlA(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return "InternetCrackUrl";
    connection = InternetConnectA(c.session, host, parts.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection) return "InternetConnect";
  }
  HINTERNET request = HttpOpenRequestA(connection, "GET", job.urlPath.c_str(), nullptr, nullptr, nullptr,
                                       kRequestFlags, 0);
  const char* failed = request ? nullptr : "HttpOpenRequest";
  bool ok = request != nullptr;
  calls.Run([&] { ok = ok && HttpSendRequestA(request, nullptr, 0, nullptr, 0); });
  if (!ok && !failed) failed = "HttpSendRequest";
  DWORD status = 0, size = sizeof status;
  ok = ok && HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) &&
       status == 200;
  if (!ok && !failed) failed = "status";
  const std::wstring partial = job.finalPath + L".tmp";
  Output file(partial, steps.crt);
  ok = ok && file.Open();
  if (!ok && !failed) failed = "open";
  Md5Context md5;
  MD5Init(&md5);
  while (ok) {
    DWORD got = 0;
    calls.Run([&] {
      DWORD avail = kReadSize;
      if (steps.avail && !InternetQueryDataAvailable(request, &avail, 0, 0)) ok = false;
      if (ok && !InternetReadFile(request, buffer.data(), kReadSize, &got)) ok = false;
    });
    if (!ok) failed = "read";
    if (!ok || got == 0) break;
    ok = file.Write(buffer.data(), got);
    if (!ok) failed = "write";
    MD5Update(&md5, buffer.data(), got);
  }
  file.Close();
  if (request) InternetCloseHandle(request);
  if (!c.handle) InternetCloseHandle(connection);
  if (failed) return failed;
  MD5Final(&md5);
  if (Hex(md5.digest) != job.digest) return "digest";
  if (!MoveFileExW(partial.c_str(), job.finalPath.c_str(), MOVEFILE_REPLACE_EXISTING)) return "rename";
  if (steps.sidecar && !DeleteFileW((job.finalPath + L".des").c_str())) return "sidecar delete";
  return nullptr;
}

Steps StepsOf(const std::string& text) {
  Steps steps;
  const auto has = [&](const char* name) { return ("," + text + ",").find(std::string(",") + name + ",") != std::string::npos; };
  steps.calls = has("calls");
  steps.connect = has("connect");
  steps.avail = has("avail");
  steps.attrs = has("attrs");
  steps.crt = has("crt");
  steps.sidecar = has("sidecar");
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: wininet_floor <host> <port> <list> <folder> <threads> [steps]\n");
    return 2;
  }
  const std::string host = argv[1];
  const auto port = static_cast<INTERNET_PORT>(std::stoi(argv[2]));
  const std::wstring folder = Widen(argv[4]);
  const int threads = std::stoi(argv[5]);
  const Steps steps = StepsOf(argc == 7 ? argv[6] : "");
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
      HINTERNET own = steps.connect ? nullptr
                                    : InternetConnectA(session, host.c_str(), port, nullptr, nullptr,
                                                       INTERNET_SERVICE_HTTP, 0, 0);
      if (!steps.connect && !own) {
        failed = true;
        return;
      }
      const Connection c{session, own, host, port};
      CallThread calls(steps.calls);
      std::vector<unsigned char> buffer(kReadSize);
      for (std::size_t i = next++; i < jobs.size() && !failed; i = next++) {
        if (const char* what = Fetch(c, jobs[i], steps, calls, buffer)) {
          std::fprintf(stderr, "%s failed: %s (error %lu)\n", what, jobs[i].urlPath.c_str(), GetLastError());
          failed = true;
        }
      }
      if (own) InternetCloseHandle(own);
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
