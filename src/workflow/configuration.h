// The program's configuration: read once at start-up, then only read.
#pragma once

#include <string>

namespace cv {

struct Configuration {
  std::wstring updateUrl;     // settings/update: address of update.txt
  std::wstring setupUrl;      // settings/setup: address of setup.txt
  std::wstring regValueName;  // settings/reg_key: registry value of the saved folder
  std::wstring dirName;       // settings/dir: folder made on a drive root
  std::wstring publicKey;     // settings/pubkey: publisher's key (base64); empty: manifests unsigned
};

}  // namespace cv
