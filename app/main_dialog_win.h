// The downloader's main window and the controller of the whole download.
#pragma once

#include <windows.h>

#include <memory>

#include "app/surface.h"
#include "app/ui_thread_surface_win.h"
#include "platform/dialog_win.h"
#include "platform/ui_thread_win.h"

namespace cv {

class CDemoTranslucentDlg : public CDialogBase, public IMainWindowSurface {
 public:
  CDemoTranslucentDlg();
  ~CDemoTranslucentDlg() override;

  BOOL PreTranslateMessage(MSG* msg) override;

  // The commands of the window's buttons and labels.
  void OnStartButton();
  void OnCloseButton();

 protected:
  BOOL OnInitDialog() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  void SetupControls();

 private:
  // IMainWindowSurface, carried out on the UI thread.
  void SetControlText(int id, const std::wstring& text) override;
  void EnableControl(int id, bool enable) override;
  void ShowControl(int id, bool show) override;
  void SetStartPictures(const StateImageIds& ids) override;
  void SetProgressPos(int pos) override;
  void HideMainWindow(bool alsoCompanion) override;
  int ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption, BoxOwner owner,
                  unsigned buttons) override;
  void RunStartCommand() override { OnStartButton(); }

  std::unique_ptr<UiThreadInvoker> m_invoker;
  std::unique_ptr<UiThreadSurface> m_surface;
};

}  // namespace cv
