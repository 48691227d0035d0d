// cvmanifest make: lists a folder of game files and writes "update.txt" and
// "setup.txt" for it.
#pragma once

#include <string>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

struct MakeOptions {
  std::wstring root;     // the folder of game files
  std::wstring baseUrl;  // line 2, as given
  std::wstring setup;    // the installer's relative path; "/" or "\" separate folders
  std::wstring outDir;   // where the two manifests go; empty: `root`
  std::wstring signKey;  // private key file: also write the signature files; empty: sign nothing
};

// Walks the folder, refuses the whole set when any name cannot be listed
// (writing nothing), and otherwise writes "update.txt" and "setup.txt", and
// with a signing key their ".sig" files. Without one, signature files of
// earlier manifests in the output folder are removed: they sign other bytes.
int MakeManifests(const MakeOptions& options, IToolOutput& out);

}  // namespace cv
