// cvmanifest: the publisher's tool that writes "update.txt" and "setup.txt"
// for a folder of game files and checks a folder (and the web server that
// serves it) against an "update.txt".
//
//   cvmanifest make   --root DIR --base-url URL --setup REL [--out DIR] [--sign-key KEYFILE]
//                     [--block-map-min BYTES] [--block-size BYTES] [--sub-block-size BYTES] [--no-block-maps]
//   cvmanifest verify --root DIR --manifest FILE [--base-url URL | --online] [--pubkey BASE64]
//   cvmanifest keygen --out KEYFILE
//   cvmanifest sign   --key KEYFILE --dir DIR
//
// Exit codes: 0 done / no problem; 1 verify found problems; 2 make refused
// the folder, bad arguments, a key that cannot be used, signing that this
// build cannot do, or a file that cannot be read or written.
#pragma once

#include <string>
#include <vector>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

// Runs the command line without the program name; the exit code.
int RunManifestTool(const std::vector<std::wstring>& args, IToolOutput& out);

}  // namespace cv
