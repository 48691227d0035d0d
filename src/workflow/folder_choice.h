// The download folder: the one saved by an unfinished download, an automatic
// one on a fixed drive, and forgetting it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace cv {

class ISystemServices;

// Start-up folder choice: the folder saved by an unfinished download, or an
// automatic one on the first fixed drive.
void StartupFolderChoice();
void ChooseDefaultFolder();
void SaveFolder();
void ClearSavedFolder();

// The download folder is forgotten: no folder, none saved, and the folder
// label says so.
void ForgetFolder();

// The first fixed drive root, in the system's order, that `accept` takes;
// the list ends at its first empty root.
std::optional<std::wstring> FirstFixedDrive(ISystemServices& sys,
                                            const std::function<bool(const std::wstring& root)>& accept);

// Makes "<root><dir>\" the download folder: creates it and shows it in the
// folder label.
void UseFolderOnDrive(const std::wstring& root);

}  // namespace cv
