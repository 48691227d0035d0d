// The program's configuration: read once at start-up, then only read.
#pragma once

#include <string>

namespace cv {

// How many files the download fetches at the same time (settings/connections).
// The default: 300 files of 64 KiB under Wine, 50 ms added to every request,
// took 40 s one at a time, 22 s with 2, 17 s with 4, 12 s with 6 and 15 s
// with 8 (medians of 3 on a busy machine; 6 and 8 within the noise); 6
// gains nearly all of it while asking fewer connections of the server.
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
