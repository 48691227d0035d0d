#include "workflow/folder_choice.h"

#include "workflow/globals.h"
#include "workflow/services.h"
#include "workflow/surface.h"
#include "workflow/ui_texts.h"
#include "platform/fs.h"

namespace cv {

void SaveFolder() { Services().WriteSavedFolder(g_regValueName.Get(), g_downloadDir.Get()); }

void ClearSavedFolder() { Services().WriteSavedFolder(g_regValueName.Get(), L""); }

void ForgetFolder() {
  g_downloadDir.Clear();
  ClearSavedFolder();
  Ui().SetControlText(kFolderLabel, kNoFolderLabel);
}

std::optional<std::wstring> FirstFixedDrive(ISystemServices& sys,
                                            const std::function<bool(const std::wstring& root)>& accept) {
  for (const std::wstring& root : sys.DriveRoots()) {
    if (root.empty()) break;
    if (!sys.IsFixedDrive(root)) continue;
    if (accept(root)) return root;
  }
  return std::nullopt;
}

void UseFolderOnDrive(const std::wstring& root) {
  const std::wstring dir = root + g_dirName.Get() + L"\\";
  g_downloadDir.Set(dir);
  Services().CreateFolderWithParents(dir);
  Ui().SetControlText(kFolderLabel, FolderLabelText(dir));
}

void StartupFolderChoice() {
  std::optional<std::wstring> saved = Services().ReadSavedFolder(g_regValueName.Get());
  if (saved) {
    std::wstring value = saved->substr(0, saved->find(L'\0'));
    g_downloadDir.Set(value);
    if (!value.empty() && PathExists(value)) {
      Ui().SetControlText(kFolderLabel, FolderLabelText(value));
      g_autoStart = 1;
      return;
    }
  }
  ChooseDefaultFolder();
}

void ChooseDefaultFolder() {
  g_downloadDir.Clear();
  if (std::optional<std::wstring> root = FirstFixedDrive(Services(), [](const std::wstring&) { return true; })) {
    UseFolderOnDrive(*root);
    g_autoPickedFolder = 1;
  }
}

}  // namespace cv
