// The program's configuration: read once at start-up, then only read.
#pragma once

#include <string>

namespace cv {

// How many files the download fetches at the same time (settings/connections).
// The default: with a round trip added to every request, 6 gains nearly all
// that more files at once gain over one (README, Benchmarks: bench/net.sh
// with CV_BENCH_SWEEP=1), while asking fewer connections of the server.
inline constexpr int kMinConnections = 1;
inline constexpr int kMaxConnections = 8;
inline constexpr int kDefaultConnections = 6;

struct Configuration {
  std::wstring updateUrl;     // settings/update: address of update.txt
  std::wstring setupUrl;      // settings/setup: address of setup.txt
  std::wstring regValueName;  // settings/reg_key: registry value of the saved folder
  std::wstring dirName;       // settings/dir: folder made on a drive root
  std::wstring publicKey;     // settings/pubkey: publisher's key (base64); empty: manifests unsigned
  int connections = kDefaultConnections;  // settings/connections: files fetched at the same time
};

}  // namespace cv
