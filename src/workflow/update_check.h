// The update check: fetches and verifies the manifests, decides per listed
// file what must be downloaded and whether it fits on the disk, and returns
// what it found as a value. It makes no window call, starts nothing and ends
// nothing: its worker hands the outcome to the user-interface thread, whose
// finish step shows it and decides what comes next.
#pragma once

#include <string>

#include "workflow/check_result.h"
#include "workflow/configuration.h"
#include "manifest/manifest.h"

namespace cv {

class ISystemServices;
class StopToken;

// One check of the folder `dir` (ends in a backslash; empty: none chosen,
// and the manifests go to the current folder). Ends early by `stop`.
// update.txt stays in the folder for the finish step to delete. The game's
// own folder (IsGameFolder) is protected before anything in it is read; one
// that is itself a link is no folder to use (CheckEnd::FolderIsLink).
CheckOutcome RunCheck(const Configuration& config, const std::wstring& dir, ISystemServices& sys,
                      const StopToken& stop);

// The installer's command line: the program's full path quoted, so that a
// folder with spaces cannot start another program, then its arguments.
std::wstring InstallerCommand(const std::wstring& downloadDir, const InstallerLine& line);

}  // namespace cv
