// cvmanifest: the publisher's tool that writes "update.txt" and "setup.txt"
// for a folder of game files and checks a folder (and the web server that
// serves it) against an "update.txt".
//
//   cvmanifest make   --root DIR --base-url URL --setup REL [--out DIR]
//   cvmanifest verify --root DIR --manifest FILE [--base-url URL | --online]
//
// Exit codes: 0 done / no problem; 1 verify found problems; 2 make refused
// the folder, bad arguments, or a file that cannot be read or written.
#pragma once

#include <string>
#include <vector>

#include "tools/cvmanifest/tool_output.h"

namespace cv {

// Runs the command line without the program name; the exit code.
int RunManifestTool(const std::vector<std::wstring>& args, IToolOutput& out);

}  // namespace cv
