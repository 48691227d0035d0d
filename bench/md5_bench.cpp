// Times Md5File on one file. Prints the seconds on the first line and the
// digest text on the second. Usage: md5_bench FILE
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/text_encoding.h"
#include "hash/md5.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: md5_bench FILE\n", stderr);
    return 2;
  }
#ifdef _WIN32
  const std::wstring path = cv::AnsiToWide(argv[1]);  // arguments come in the ANSI code page
#else
  const std::wstring path = std::filesystem::path(argv[1]).wstring();
#endif

  cv::Md5Context ctx;
  unsigned char digest[16] = {};
  const auto start = std::chrono::steady_clock::now();
  const int rc = cv::Md5File(path, ctx, digest);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (rc != 0) {
    std::fputs("md5_bench: cannot read the file\n", stderr);
    return 1;
  }
  char text[33];
  cv::DigestToHex(digest, text);
  std::printf("%.6f\n%s\n", took.count(), text);
  return 0;
}
