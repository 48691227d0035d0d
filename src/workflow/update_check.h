// The update check: decides per listed file what must be downloaded and
// whether it fits on the disk, and leaves the file list and the totals for
// the download.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shared_value.h"
#include "manifest/manifest.h"

namespace cv {

using FileList = std::vector<FileEntry>;

// The last check's file list; replaced whole by every check.
extern SharedValue<std::shared_ptr<FileList>> g_fileList;

class Worker;

// One run of the check, on its own worker thread.
void UpdateCheckThread();
// Starts a check on a worker of its own; null when no thread can be made. An
// unexpected failure of the check ends the program like a failed manifest
// fetch.
std::shared_ptr<Worker> StartCheckWorker();

// The installer's command line: the program's full path quoted, so that a
// folder with spaces cannot start another program, then its arguments.
std::wstring InstallerCommand(const std::wstring& downloadDir, const InstallerLine& line);

}  // namespace cv
