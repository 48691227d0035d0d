// Program-wide state shared by the user-interface thread and the workers.
//
// Flags, totals and pointers are atomics; strings are guarded (SharedValue).
// The order in which the threads touch them is set by the workflows: the
// start button is hidden while a check runs, the folder button while a
// download runs, g_checkDone is set last by a check, and g_paused is set
// before the download worker parks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "workflow/check_result.h"
#include "workflow/configuration.h"
#include "platform/shared_value.h"

namespace cv {

class IMainWindowSurface;
class MyDownloadState;

// Configuration (read once by ReadSettings, before any worker starts).
extern SharedWString g_updateUrl;     // settings/update: address of update.txt
extern SharedWString g_setupUrl;      // settings/setup: address of setup.txt
extern SharedWString g_regValueName;  // settings/reg_key: registry value of the saved folder
extern SharedWString g_dirName;       // settings/dir: folder made on a drive root
extern SharedWString g_publicKey;     // settings/pubkey: publisher's key (base64); empty: manifests unsigned

// The download folder (ends in a backslash) or empty.
extern SharedWString g_downloadDir;
// The latest check's result; replaced whole by every check that gets that far.
extern SharedValue<std::shared_ptr<const CheckResult>> g_lastCheck;

extern std::atomic<int> g_autoStart;         // folder restored from the registry
extern std::atomic<int> g_autoPickedFolder;  // folder chosen automatically
extern std::atomic<int> g_checkDone;         // a check finished normally
extern std::atomic<int> g_allDone;           // every listed file is in place
extern std::atomic<int> g_paused;            // the download worker is parked (or about to)

extern std::atomic<std::uint64_t> g_totalBytes;
extern std::atomic<std::uint64_t> g_presentBytes;
extern std::atomic<std::uint64_t> g_neededBytes;
extern std::atomic<int> g_lastPercent;

// The main window, as the workers see it; set once before the first worker.
extern std::atomic<IMainWindowSurface*> g_mainDlg;
// The main window through g_mainDlg; only once it is set.
inline IMainWindowSurface& Ui() { return *g_mainDlg.load(); }
// The running download worker's observer (its stop flag pauses a transfer).
extern std::atomic<MyDownloadState*> g_downloadState;

// Set by the close command: workers do nothing more after their current step.
extern std::atomic<bool> g_stopWorkers;

// The configuration values above as one value.
Configuration CurrentConfiguration();

// Restores every value above to its first value (tests).
void ResetGlobals();

}  // namespace cv
