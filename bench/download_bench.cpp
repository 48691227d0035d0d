// Downloads one URL with the HTTP range downloader, from scratch, a number
// of times (the size request included), and prints the best time and the
// reads of that run: "best_seconds <s>", "bytes <n>", "reads <n>".
//   download_bench URL LOCAL_FILE [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "download/http_downloader.h"
#include "platform/fs.h"

namespace {

struct Counter final : cv::TransferObserver {
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t, std::uint64_t chunk) override {
    bytes += chunk;
    ++reads;
  }
  bool IsCancelled() override { return false; }
};

std::wstring Widen(const char* s) {
  std::wstring w;
  for (; *s != '\0'; ++s) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*s)));
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: download_bench URL LOCAL_FILE [RUNS]\n");
    return 2;
  }
  const std::wstring url = Widen(argv[1]);
  const std::wstring local = Widen(argv[2]);
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  double best = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  auto transport = cv::MakeHttpTransport();
  cv::HttpDownloader dl(*transport);
  for (int i = 0; i < runs; ++i) {
    std::error_code ec;
    std::filesystem::remove(cv::ToFsPath(local), ec);
    Counter counter;
    const auto t0 = std::chrono::steady_clock::now();
    const cv::TransferKind st = dl.Download(&counter, url, local).kind;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (st != cv::DownloadOk) {
      std::fprintf(stderr, "download failed: state %d\n", static_cast<int>(st));
      return 1;
    }
    if (i == 0 || s < best) {
      best = s;
      reads = counter.reads;
    }
    bytes = counter.bytes;
  }
  std::printf("best_seconds %.4f\nbytes %llu\nreads %llu\n", best, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(reads));
  return 0;
}
