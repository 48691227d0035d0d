// The main window as the workers see it: its controls by identifier, the
// start button's picture sets, and the operations that code outside the
// dialog calls on its own thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "resources/resource_ids.h"
#include "ui/state_images.h"

namespace cv {

enum ControlId : int {
  kStartButton = IDC_START_BUTTON,
  kMinimizeButton = IDC_MINIMIZE_BUTTON,
  kCloseButton = IDC_CLOSE_BUTTON,
  kFolderButton = IDC_FOLDER_BUTTON,
  kGamePageButton = IDC_GAME_PAGE_BUTTON,
  kFolderLabel = IDC_FOLDER_LABEL,
  kProgressBar = IDC_PROGRESS_BAR,
  kStatusLabel = IDC_STATUS_LABEL,
  kPercentLabel = IDC_PERCENT_LABEL,
  kServiceButton = IDC_SERVICE_BUTTON,
};

// The start button's four functions.
inline constexpr StateImageIds kStartDownloadPictures{186, 0, 184, 141, 0};
inline constexpr StateImageIds kPausePictures{148, 0, 190, 149, 0};
inline constexpr StateImageIds kContinuePictures{135, 0, 193, 136, 0};
inline constexpr StateImageIds kInstallPictures{195, 0, 196, 195, 0};

// Message box buttons and answers (the Win32 values).
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbOkCancel = 0x1;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

enum class BoxOwner { MainWindow, None };

class IMainWindowSurface {
 public:
  virtual ~IMainWindowSurface() = default;

  virtual void SetControlText(int id, const std::wstring& text) = 0;
  virtual void EnableControl(int id, bool enable) = 0;
  // Shows or hides a drawn control (ShowControl with SW_SHOW / SW_HIDE).
  virtual void ShowControl(int id, bool show) = 0;
  // Gives the start button one of its picture sets.
  virtual void SetStartPictures(const StateImageIds& ids) = 0;
  // Moves the progress bar; a position outside 0..100 is ignored.
  virtual void SetProgressPos(int pos) = 0;
  // Hides the main window, and the news page companion when asked.
  virtual void HideMainWindow(bool alsoCompanion) = 0;
  // A message box; no caption means the system's default caption.
  // Returns kIdOk, kIdCancel, ...
  virtual int ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption,
                          BoxOwner owner, unsigned buttons) = 0;
  // Runs `work` on the user-interface thread and returns when it is done: how
  // a worker hands over its finish step (the outcome of a check, the phase's
  // transitions of the download, the installer's start after it, the end of
  // the program).
  virtual void RunOnUiThread(const std::function<void()>& work) = 0;
};

}  // namespace cv
