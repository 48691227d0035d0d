/*
 * Defines the program-wide shared values with their first values. CurrentConfiguration reads the
 * five settings strings into one value. ResetGlobals puts every value back to empty, zero, null or
 * false.
 */
#include "workflow/globals.h"

namespace cv {

SharedWString g_updateUrl;
SharedWString g_setupUrl;
SharedWString g_regValueName;
SharedWString g_dirName;
SharedWString g_publicKey;
SharedWString g_downloadDir;
SharedValue<std::shared_ptr<const CheckResult>> g_lastCheck;

std::atomic<int> g_autoStart{0};
std::atomic<int> g_autoPickedFolder{0};
std::atomic<int> g_checkDone{0};
std::atomic<int> g_allDone{0};
std::atomic<int> g_paused{0};

std::atomic<std::uint64_t> g_totalBytes{0};
std::atomic<std::uint64_t> g_presentBytes{0};
std::atomic<std::uint64_t> g_neededBytes{0};
std::atomic<int> g_lastPercent{0};

std::atomic<IMainWindowSurface*> g_mainDlg{nullptr};
std::atomic<MyDownloadState*> g_downloadState{nullptr};
std::atomic<bool> g_stopWorkers{false};

Configuration CurrentConfiguration() {
  // The fields are passed in the Configuration constructor's order.
  return Configuration{g_updateUrl.Get(), g_setupUrl.Get(), g_regValueName.Get(), g_dirName.Get(), g_publicKey.Get()};
}

void ResetGlobals() {
  // The download folder is cleared along with the settings strings.
  for (SharedWString* s : {&g_updateUrl, &g_setupUrl, &g_regValueName, &g_dirName, &g_publicKey, &g_downloadDir,
                           }) {
    s->Clear();
  }
  g_lastCheck.Set(nullptr);
  for (std::atomic<int>* f : {&g_autoStart, &g_autoPickedFolder, &g_checkDone, &g_allDone, &g_paused,
                              &g_lastPercent}) {
    f->store(0);
  }
  // The byte totals are 64-bit atomics, so they are reset apart from the int flags.
  g_totalBytes = 0;
  g_presentBytes = 0;
  g_neededBytes = 0;
  g_mainDlg = nullptr;
  g_downloadState = nullptr;
  g_stopWorkers = false;
}

}  // namespace cv
