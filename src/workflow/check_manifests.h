// The check's first step: both manifests fetched into the download folder,
// read into memory and, with a publisher's key configured, verified, so that
// what is verified is exactly what is parsed.
#pragma once

#include <string>
#include <variant>

#include "workflow/check_result.h"
#include "workflow/configuration.h"

namespace cv {

class ISystemServices;
class StopToken;

struct ManifestBytes {
  std::string update;  // update.txt as fetched; its file stays in the folder until the check is shown
  std::string setup;   // setup.txt as fetched; its file is deleted at once
};

// Fetches update.txt, then setup.txt, into `dir` (the current folder when
// empty), then the signature when a key is configured. The reason the check
// ends when one cannot be fetched or read, fails the signature, or the
// update manifest cannot be read (maintenance). Ends early by `stop`.
std::variant<ManifestBytes, CheckEnd> FetchVerifiedManifests(ISystemServices& sys, const StopToken& stop,
                                                              const Configuration& config, const std::wstring& dir);

}  // namespace cv
