/*
 * Handles the download folder: at start-up the folder saved under the configured value name is
 * restored if it still exists, otherwise a folder is made on the first fixed drive. The session's
 * folder, the saved value and the folder label are kept in step by the setters and ForgetFolder.
 * IsGameFolder compares a path with the folder this code would make on each drive root.
 */
#include "workflow/folder_choice.h"

#include "workflow/session.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/ui_texts.h"
#include "platform/fs.h"

namespace cv {

void SaveFolder(Session& s) { s.services.WriteSavedFolder(s.config.regValueName, s.downloadDir.Get()); }

void ClearSavedFolder(Session& s) { s.services.WriteSavedFolder(s.config.regValueName, L""); }

void ForgetFolder(Session& s) {
  s.downloadDir.Clear();
  ClearSavedFolder(s);
  s.Ui().SetControlText(kFolderLabel, kNoFolderLabel);
}

void LostFolderReset(Session& s) {
  IMainWindowSurface& ui = s.Ui();
  ForgetFolder(s);
  ui.ShowMessage(kFolderGone, std::wstring(kAppName), BoxOwner::MainWindow, kMbOk);
  ui.EnableControl(kFolderButton, true);
  ui.EnableControl(kStartButton, true);
}

std::optional<std::wstring> FirstFixedDrive(ISystemServices& sys,
                                            const std::function<bool(const std::wstring& root)>& accept) {
  for (const std::wstring& root : sys.DriveRoots()) {
    // The drive list ends at its first empty root, so any roots after it are never looked at.
    if (root.empty()) break;
    if (!sys.IsFixedDrive(root)) continue;
    if (accept(root)) return root;
  }
  return std::nullopt;
}

void UseFolderOnDrive(Session& s, const std::wstring& root) {
  // The folder is the root, then the configured name, then a backslash, so it always ends in a
  // backslash.
  const std::wstring dir = root + s.config.dirName + L"\\";
  s.downloadDir.Set(dir);
  s.services.CreateGameFolder(dir);
  s.Ui().SetControlText(kFolderLabel, FolderLabelText(dir));
}

namespace {

// Equal in the ASCII letters' case-folding, as Windows compares names.
bool SameIgnoringCase(const std::wstring& a, const std::wstring& b) {
  // Only a to z are folded to upper case; every other character must match exactly.
  const auto fold = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool IsGameFolder(const std::wstring& folder, const std::wstring& dirName, const std::vector<std::wstring>& roots) {
  // With an empty name, no folder counts as the game's.
  if (dirName.empty()) return false;
  for (const std::wstring& root : roots) {
    if (!root.empty() && SameIgnoringCase(folder, root + dirName + L"\\")) return true;
  }
  return false;
}

void StartupFolderChoice(Session& s) {
  std::optional<std::wstring> saved = s.services.ReadSavedFolder(s.config.regValueName);
  if (saved) {
    // Cut at the first NUL so that terminators stored with the value are dropped; with none, find
    // gives npos and the whole string is kept.
    std::wstring value = saved->substr(0, saved->find(L'\0'));
    s.downloadDir.Set(value);
    // The folder is set even when it is missing; ChooseDefaultFolder then clears it.
    if (!value.empty() && PathExists(value)) {
      s.Ui().SetControlText(kFolderLabel, FolderLabelText(value));
      s.autoStart = true;
      return;
    }
  }
  ChooseDefaultFolder(s);
}

void ChooseDefaultFolder(Session& s) {
  s.downloadDir.Clear();
  // Every fixed drive is accepted, so the first one wins; with no fixed drive, the folder stays
  // empty and autoPickedFolder stays unset.
  if (std::optional<std::wstring> root = FirstFixedDrive(s.services, [](const std::wstring&) { return true; })) {
    UseFolderOnDrive(s, *root);
    s.autoPickedFolder = true;
  }
}

}  // namespace cv
