// The main window's commands and the download folder choice, independent of
// the window toolkit: they reach the window through g_mainDlg and the
// operating system through Services().
#pragma once

#include <string>

namespace cv {

// Start-up folder choice: the folder saved by an unfinished download, or an
// automatic one on the first fixed drive.
void StartupFolderChoice();
void ChooseDefaultFolder();
void SaveFolder();
void ClearSavedFolder();

// The folder button (and OK in the no-folder prompt): the shell's folder
// browser; a chosen folder starts a new check.
void OnFolderButton();
// The folder label: opens the download folder in the shell.
void OnFolderLabel();

// The start command: starts, pauses and resumes the download, or launches the
// installer once every file is in place.
void OnStartButton();

// The close command (also Alt+F4): asks, stops the workers, deletes the local
// manifests, hides the windows and ends the program. Returns only when the
// user did not confirm.
void OnCloseButton();

// The game page and service buttons.
void OnGamePageButton();
void OnServiceButton();

// Starts the installer, clears the saved folder, hides the windows and ends
// the program. When the installer cannot be started the player is told, the
// folder stays saved for the next run and "E" is logged instead of "I".
[[noreturn]] void LaunchInstaller();

// The text of the folder label for a folder.
std::wstring FolderLabelText(const std::wstring& folder);

}  // namespace cv
