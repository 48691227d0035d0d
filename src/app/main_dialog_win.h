// The downloader's one window and the controller of the whole download: a
// layered translucent dialog with ten drawn controls and the news page beside
// them.
//
// Threads. The dialog, its controls and the IMainWindowSurface operations
// below belong to the user-interface thread. Workers reach the window only
// through m_surface (published in the session), which carries each call over
// to this thread and stops reaching the window once the program is ending.
//
// Ending. The window never ends while workers may still use it: every way
// out is the close command or its steps. WM_CLOSE (the task bar's "Close
// window", "End task", taskkill without /f), IDOK and IDCANCEL run the close
// command with its question, like the close button and Alt+F4; a cancelled
// question leaves everything as it was. WM_ENDSESSION, and a modal loop that
// ends some other way (WM_QUIT), take the close command's steps without a
// question (CloseProgram), which ends the process before the dialog, its
// surface or its controls are destroyed.
#pragma once

#include <windows.h>

#include <memory>

#include "workflow/controller.h"
#include "workflow/session.h"
#include "workflow/surface.h"
#include "app/ui_thread_surface_win.h"
#include "platform/ui_thread_win.h"
#include "ui/translucent_button_win.h"
#include "ui/translucent_dialog_win.h"
#include "ui/translucent_progress_bar_win.h"

namespace cv {

class MainDialog : public CTranslucentDialog, public IMainWindowSurface {
 public:
  // The window of `session`, which outlives it.
  explicit MainDialog(Session& session);
  ~MainDialog() override;

  BOOL PreTranslateMessage(MSG* msg) override;

  // The commands of the window's buttons and labels.
  void OnStartButton();
  void OnCloseButton();

 protected:
  std::unique_ptr<CStandardDialog> CreateCompanionDialog() override;
  void SetupControls() override;
  bool OnCommand(WORD id, WORD code, HWND control) override;
  INT_PTR OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void OnOK() override;
  void OnCancel() override;
  void OnModalEnd() override;

 private:
  // The timer that refreshes the download's progress (the render timer is 0).
  static constexpr UINT_PTR kProgressTimerId = 1;

  // Binds the template's windows to the control members.
  void DoDataExchange();
  CTranslucentWnd* Control(int id);

  // IMainWindowSurface, carried out on the UI thread; workers reach these
  // through m_surface, which waits for the UI thread.
  void SetControlText(int id, const std::wstring& text) override;
  void EnableControl(int id, bool enable) override;
  void ShowControl(int id, bool show) override;
  void SetStartPictures(const StateImageIds& ids) override;
  void SetProgressPos(int pos) override;
  void HideMainWindow(bool alsoCompanion) override;
  int ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption, BoxOwner owner,
                  unsigned buttons) override;
  void RunOnUiThread(const std::function<void()>& work) override { work(); }

  // Declared, constructed and bound in this order; destroyed in reverse.
  CTranslucentButton m_startButton;
  CTranslucentButton m_minimizeButton;
  CTranslucentButton m_closeButton;
  CTranslucentButton m_folderButton;
  CTranslucentButton m_gamePageButton;
  CTranslucentButton m_folderLabel;
  CTranslucentButton m_statusLabel;
  CTranslucentProgressBar m_progressBar;
  CTranslucentButton m_percentLabel;
  CTranslucentButton m_serviceButton;

  Session& m_session;
  std::unique_ptr<UiThreadInvoker> m_invoker;
  std::unique_ptr<UiThreadSurface> m_surface;
};

}  // namespace cv
