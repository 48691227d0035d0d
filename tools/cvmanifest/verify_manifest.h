// cvmanifest verify: checks a folder of game files, and when asked the web
// server that serves it, against an "update.txt".
#pragma once

#include <string>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

struct VerifyOptions {
  std::wstring root;
  std::wstring manifest;
  std::wstring baseUrl;  // non-empty: check the server at this base URL
  bool online = false;   // check the server at the manifest's own base URL
  std::wstring pubkey;   // non-empty: the publisher's public key (base64); check "update.txt.sig"
};

// Checks the folder (and, when asked, the server) against a manifest. Every
// problem is one output line; kToolProblems when there is any. A block map
// beside a listed file is checked against the file in the reads of its MD5:
// it must be a map the program reads, of the file's length and MD5, with
// every block and sub-block hash right. With a public
// key the signature file over the manifest and the "setup.txt" beside it is
// checked too, and its signing time printed ("signed: ..."); a malformed key
// is refused (kToolRefused).
int VerifyManifest(const VerifyOptions& options, IToolOutput& out);

}  // namespace cv
