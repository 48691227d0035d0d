// cvmanifest make: lists a folder of game files and writes "update.txt" and
// "setup.txt" for it, and beside each large file its block map.
#pragma once

#include <optional>
#include <string>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

struct MakeOptions {
  std::wstring root;     // the folder of game files
  std::wstring baseUrl;  // line 2, as given
  std::wstring setup;    // the installer's relative path; "/" or "\" separate folders
  std::wstring outDir;   // where the two manifests go; empty: `root`
  std::wstring signKey;  // private key file: also write the signature files; empty: sign nothing
  // Block maps (each the option's text; nothing: the default): files of at
  // least `blockMapMin` bytes get one, of these block and sub-block sizes;
  // `noBlockMaps`: none.
  std::optional<std::wstring> blockMapMin;
  std::optional<std::wstring> blockSize;
  std::optional<std::wstring> subBlockSize;
  bool noBlockMaps = false;
};

// Walks the folder, refuses the whole set when any name cannot be listed
// (writing nothing), and otherwise writes "update.txt" and "setup.txt", and
// with a signing key their ".sig" files. Without one, signature files of
// earlier manifests in the output folder are removed: they sign other bytes.
//
// Each file of at least the threshold gets its block map "<file>.cvblocks"
// beside it (in the root, where the server serves the files from), made
// from the reads that compute its MD5. The maps are written under temporary
// names and put in place together before the manifests, once every file has
// been read; a map beside a listed file that gets none now (it is below the
// threshold, or --no-block-maps) is removed, since it describes earlier
// bytes. Maps are never listed; one beside no listed file is left as it is,
// with a warning.
int MakeManifests(const MakeOptions& options, IToolOutput& out);

}  // namespace cv
