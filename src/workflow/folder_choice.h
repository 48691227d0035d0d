// The download folder: the one saved by an unfinished download, an automatic
// one on a fixed drive, and forgetting it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cv {

class Session;

class ISystemServices;

// Start-up folder choice: the folder saved by an unfinished download, or an
// automatic one on the first fixed drive.
void StartupFolderChoice(Session& s);
void ChooseDefaultFolder(Session& s);
void SaveFolder(Session& s);
void ClearSavedFolder(Session& s);

// The download folder is forgotten: no folder, none saved, and the folder
// label says so.
void ForgetFolder(Session& s);

// The folder cannot be used any more: it is forgotten, the player is told to
// choose another, and both buttons are enabled.
void LostFolderReset(Session& s);

// The first fixed drive root, in the system's order, that `accept` takes;
// the list ends at its first empty root.
std::optional<std::wstring> FirstFixedDrive(ISystemServices& sys,
                                            const std::function<bool(const std::wstring& root)>& accept);

// Makes "<root><dir>\" the download folder: creates it (with the game
// folder's protected DACL) and shows it in the folder label.
void UseFolderOnDrive(Session& s, const std::wstring& root);

// Whether `folder` is the game's own folder: one of the drive roots
// `roots`, then a non-empty `dir` and a backslash; the folder the program
// makes on a drive (and the player may choose again). Letters are compared
// without case, as Windows names them. Any other folder, a drive root above
// all, is the player's own: its security is left as it is.
bool IsGameFolder(const std::wstring& folder, const std::wstring& dirName, const std::vector<std::wstring>& roots);

}  // namespace cv
