/*
 * Builds the main window's controls and sends its button clicks and keys to the controller
 * functions. Setup reads the settings, disables the controls, then makes a UI-thread invoker and a
 * surface wrapping this dialog, publishes that surface in g_mainDlg, chooses the folder and starts
 * the first update check on a worker. The dialog's own surface methods touch controls directly,
 * for the UI thread; workers go through the published surface. The destructor withdraws the
 * surface only while it is still the published one.
 */
#include "app/main_dialog_win.h"

#include <commctrl.h>

#include <cstdio>

#include "app/config.h"
#include "app/controller.h"
#include "app/worker.h"
#include "check/update_check.h"
#include "app/globals.h"
#include "machineinfo/machine_info.h"
#include "resources/resource_ids.h"

namespace cv {

CDemoTranslucentDlg::CDemoTranslucentDlg() : CDialogBase(IDD_MAIN_DIALOG, nullptr) {}

CDemoTranslucentDlg::~CDemoTranslucentDlg() {
  // Clears g_mainDlg only if it still holds this dialog's surface, leaving any other value in
  // place.
  IMainWindowSurface* expected = m_surface.get();
  g_mainDlg.compare_exchange_strong(expected, nullptr);
}

BOOL CDemoTranslucentDlg::OnInitDialog() {
  CDialogBase::OnInitDialog();
  SetupControls();
  return TRUE;
}

void CDemoTranslucentDlg::SetupControls() {
  ReadSettings();
  SetControlText(kFolderLabel, L"请设置下载路径");
  for (int id : {kStatusLabel, kFolderButton, kStartButton, kPercentLabel}) EnableControl(id, false);
  SetStartPictures(kStartDownloadPictures);
  ::SendMessageW(Item(kProgressBar), PBM_SETRANGE32, 0, 100);

  HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP_ICON));
  ::SendMessageW(Hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ::SendMessageW(Hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

  // Made here, on the UI thread; the surface is published before StartupFolderChoice and the
  // worker, which reach the window through g_mainDlg.
  m_invoker = std::make_unique<UiThreadInvoker>();
  m_surface = std::make_unique<UiThreadSurface>(*m_invoker, *this);
  g_mainDlg.store(m_surface.get());

  StartupFolderChoice();
  ShowControl(kStartButton, false);
  ShowControl(kFolderButton, false);
  // The first check; its handle is not kept.
  Worker::Start(UpdateCheckThread);
}

BOOL CDemoTranslucentDlg::PreTranslateMessage(MSG* msg) {
  // Keeps Enter and Escape from reaching the dialog's default handling.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
  // Alt+F4 arrives as a system key and goes to the close command, which asks first.
  if (msg->message == WM_SYSKEYDOWN && msg->wParam == VK_F4) {
    OnCloseButton();
    return TRUE;
  }
  return CDialogBase::PreTranslateMessage(msg);
}

bool CDemoTranslucentDlg::OnCommand(WORD id, WORD code, HWND) {
  // Other notifications return false and are left to the base class.
  if (code != BN_CLICKED) return false;
  switch (id) {
    case kStartButton:
      OnStartButton();
      return true;
    case kMinimizeButton:
      ::ShowWindow(Hwnd(), SW_MINIMIZE);
      return true;
    case kCloseButton:
      OnCloseButton();
      return true;
    case kFolderButton:
      cv::OnFolderButton();
      return true;
    case kGamePageButton:
      cv::OnGamePageButton();
      return true;
    case kFolderLabel:
      cv::OnFolderLabel();
      return true;
    case kServiceButton:
      cv::OnServiceButton();
      return true;
    default:
      return false;
  }
}

void CDemoTranslucentDlg::OnStartButton() { cv::OnStartButton(); }

void CDemoTranslucentDlg::OnCloseButton() { cv::OnCloseButton(); }

void CDemoTranslucentDlg::SetControlText(int id, const std::wstring& text) {
  ::SetWindowTextW(Item(id), text.c_str());
}

void CDemoTranslucentDlg::EnableControl(int id, bool enable) { ::EnableWindow(Item(id), enable ? TRUE : FALSE); }

void CDemoTranslucentDlg::ShowControl(int id, bool show) { ::ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }

void CDemoTranslucentDlg::SetStartPictures(const StateImageIds& ids) {
  ::SetWindowLongPtrW(Item(kStartButton), GWLP_USERDATA, static_cast<LONG_PTR>(ids.normal));
}

void CDemoTranslucentDlg::SetProgressPos(int pos) {
  // Matches the 0 to 100 range set in SetupControls; 101 or -1 leaves the bar unchanged.
  if (pos < 0 || pos > 100) return;
  ::SendMessageW(Item(kProgressBar), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void CDemoTranslucentDlg::HideMainWindow(bool) { ::ShowWindow(Hwnd(), SW_HIDE); }

int CDemoTranslucentDlg::ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption,
                                     BoxOwner owner, unsigned buttons) {
  // Without an owner the box is not tied to the window; a missing caption gives the system's
  // default title.
  return ::MessageBoxW(owner == BoxOwner::MainWindow ? Hwnd() : nullptr, text.c_str(),
                       caption ? caption->c_str() : nullptr, buttons);
}

}  // namespace cv
