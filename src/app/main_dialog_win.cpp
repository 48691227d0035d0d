/*
 * Connects the main window to the session's workflow. SetupControls binds the drawn controls and
 * places them from the layout tables. It also publishes a UiThreadSurface in the session for the
 * workers, then starts the progress timer and the first check. Clicks arrive in OnCommand and go
 * to the workflow's free functions together with the session. Each timer tick pulls the progress
 * and redraws only a frame that changed.
 */
#include "app/main_dialog_win.h"

#include <commctrl.h>

#include "workflow/check_finish.h"
#include "workflow/controller.h"
#include "workflow/progress.h"
#include "workflow/session.h"
#include "app/main_layout.h"
#include "app/news_panel_win.h"
#include "workflow/worker.h"
#include "resources/resource_ids.h"
#include "ui/skin_image_win.h"
#include "workflow/ui_texts.h"

namespace cv {
namespace {

constexpr UINT kBackgroundImage = 151;

}  // namespace

MainDialog::MainDialog(Session& session)
    : CTranslucentDialog(IDD_MAIN_DIALOG, kBackgroundImage, nullptr), m_session(session) {}

MainDialog::~MainDialog() {
  // The pointer is cleared only if it is still the one this window published;
  // compare_exchange_strong leaves any other value. This runs before the m_surface member is
  // destroyed, so the session stops pointing at the surface before it is freed.
  IMainWindowSurface* expected = m_surface.get();
  m_session.mainWindow.compare_exchange_strong(expected, nullptr);
}

std::unique_ptr<CStandardDialog> MainDialog::CreateCompanionDialog() {
  return std::make_unique<CChildDlg>(Hwnd());
}

void MainDialog::DoDataExchange() {
  const std::pair<int, CTranslucentWnd*> bindings[] = {
      {kStartButton, &m_startButton},     {kMinimizeButton, &m_minimizeButton}, {kCloseButton, &m_closeButton},
      {kFolderButton, &m_folderButton},   {kGamePageButton, &m_gamePageButton}, {kFolderLabel, &m_folderLabel},
      {kStatusLabel, &m_statusLabel},     {kProgressBar, &m_progressBar},       {kPercentLabel, &m_percentLabel},
      {kServiceButton, &m_serviceButton},
  };
  for (const auto& [id, control] : bindings) control->SubclassDlgItem(id, Hwnd());
}

CTranslucentWnd* MainDialog::Control(int id) {
  switch (id) {
    case kStartButton: return &m_startButton;
    case kMinimizeButton: return &m_minimizeButton;
    case kCloseButton: return &m_closeButton;
    case kFolderButton: return &m_folderButton;
    case kGamePageButton: return &m_gamePageButton;
    case kFolderLabel: return &m_folderLabel;
    case kProgressBar: return &m_progressBar;
    case kStatusLabel: return &m_statusLabel;
    case kPercentLabel: return &m_percentLabel;
    case kServiceButton: return &m_serviceButton;
    // Ids outside the ten give nullptr, which ShowControl treats as nothing to do.
    default: return nullptr;
  }
}

void MainDialog::SetupControls() {
  DoDataExchange();

  auto setUpButton = [&](const ButtonLayout& layout) {
    // The layout tables hold no progress bar, so every id here names a CTranslucentButton.
    auto* button = static_cast<CTranslucentButton*>(Control(layout.id));
    if (layout.id == kStartButton) {
      // The start button's pictures go through SetStartPictures so that its window data records
      // them as well.
      SetStartPictures(layout.pictures);
    } else {
      button->LoadStateImages(layout.pictures);
    }
    ::MoveWindow(button->Hwnd(), layout.place.left, layout.place.top, layout.place.width, layout.place.height, TRUE);
    // A text color of 0 marks a control without text, so font and color are left unset.
    if (layout.textColor != 0) {
      button->SetTextFont(kLabelFontSize);
      button->SetTextColor(layout.textColor);
    }
    if (layout.id == kFolderLabel) ::SetWindowTextW(button->Hwnd(), kNoFolderLabel);
    if (layout.disabled) ::EnableWindow(button->Hwnd(), FALSE);
    AttachControl(*button);
  };
  // Attach order is draw order: the three buttons, then the bar, then the rest.
  for (const ButtonLayout& layout : kLayoutBeforeBar) setUpButton(layout);
  // The 0 to 100 range set next matches what SetProgressPos accepts.
  m_progressBar.SetImage(CTranslucentProgressBar::kTrackSlot, LoadSkinImage(kProgressTrackImage));
  m_progressBar.SetImage(CTranslucentProgressBar::kFillSlot, LoadSkinImage(kProgressFillImage));
  ::SendMessageW(m_progressBar.Hwnd(), PBM_SETRANGE32, 0, 100);
  ::MoveWindow(m_progressBar.Hwnd(), kProgressBarPlace.left, kProgressBarPlace.top, kProgressBarPlace.width,
               kProgressBarPlace.height, TRUE);
  AttachControl(m_progressBar);
  for (const ButtonLayout& layout : kLayoutAfterBar) setUpButton(layout);

  HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP_ICON));
  ::SendMessageW(Hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  ::SendMessageW(Hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));

  // Made here on the UI thread, because the invoker records its creating thread and owns its
  // window there. The stop test reads the session, which outlives this dialog.
  m_invoker = std::make_unique<UiThreadInvoker>();
  Session& session = m_session;
  m_surface = std::make_unique<UiThreadSurface>(*m_invoker, *this, [&session] { return session.stop.Requested(); });
  // Published only once the surface exists; from here on, workers can reach the window.
  m_session.mainWindow.store(m_surface.get());
  // The download's progress is read and shown at this window's own cadence.
  ::SetTimer(Hwnd(), kProgressTimerId, kProgressRefreshMs, nullptr);

  StartupFolderChoice(m_session);
  ShowControl(kStartButton, false);
  ShowControl(kFolderButton, false);
  // The first check; its handle is not kept.
  if (!StartCheckWorker(m_session)) EndWithMessage(m_session, kManifestFailed, true);
}

BOOL MainDialog::PreTranslateMessage(MSG* msg) {
  // Enter and Escape key presses are dropped as handled. Alt+F4 runs the close command, question
  // included.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
  if (msg->message == WM_SYSKEYDOWN && msg->wParam == VK_F4) {
    OnCloseButton();
    return TRUE;
  }
  return CTranslucentDialog::PreTranslateMessage(msg);
}

bool MainDialog::OnCommand(WORD id, WORD code, HWND) {
  // Other notifications return false and go on to the base class.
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
      cv::OnFolderButton(m_session);
      return true;
    case kGamePageButton:
      cv::OnGamePageButton(m_session);
      return true;
    case kFolderLabel:
      cv::OnFolderLabel(m_session);
      return true;
    case kServiceButton:
      cv::OnServiceButton(m_session);
      return true;
    default:
      return false;
  }
}

// Both commands forward to the workflow's functions with the session.
void MainDialog::OnStartButton() { cv::OnStartButton(m_session); }

void MainDialog::OnCloseButton() { cv::OnCloseButton(m_session); }

INT_PTR MainDialog::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // The session ends, and the process with it: no question can be asked.
  if (msg == WM_ENDSESSION && wParam && m_surface) CloseProgram(m_session);
  // The progress timer is consumed here; any other timer goes on to the base.
  if (msg == WM_TIMER && wParam == kProgressTimerId) {
    // What the transfers published since the last tick, in one frame (none
    // when nothing shown changed); a worker never waits for it.
    RefreshProgress(m_session, *this, m_session.services.TickCount());
    if (IsFrameDirty()) RenderFrame();
    return 0;
  }
  return CTranslucentDialog::OnMessage(msg, wParam, lParam, handled);
}

// WM_CLOSE reaches OnCancel through the dialog base.
void MainDialog::OnOK() { OnCloseButton(); }
void MainDialog::OnCancel() { OnCloseButton(); }

// Only SetupControls sets m_surface, so a null m_surface marks a window that never started
// workers.
void MainDialog::OnModalEnd() {
  // Without workers (the window was never set up) the run may simply end.
  if (m_surface) CloseProgram(m_session);
}

void MainDialog::SetControlText(int id, const std::wstring& text) {
  ::SetWindowTextW(Item(id), text.c_str());
}

// Works on the template window directly, not through Control, so any dialog item id works.
void MainDialog::EnableControl(int id, bool enable) { ::EnableWindow(Item(id), enable ? TRUE : FALSE); }

void MainDialog::ShowControl(int id, bool show) {
  if (CTranslucentWnd* control = Control(id)) control->ShowControl(show ? SW_SHOW : SW_HIDE);
}

void MainDialog::SetStartPictures(const StateImageIds& ids) {
  m_startButton.LoadStateImages(ids);
  // Kept on the window too, so that the set in use can be read from outside.
  ::SetWindowLongPtrW(m_startButton.Hwnd(), GWLP_USERDATA, static_cast<LONG_PTR>(ids.normal));
}

void MainDialog::SetProgressPos(int pos) {
  // Out-of-range values such as -1 or 101 leave the bar unchanged.
  if (pos < 0 || pos > 100) return;
  m_progressBar.SetPos(pos);
  // The template's progress control keeps the position as well (it is never
  // seen, but can be read from outside).
  ::SendMessageW(m_progressBar.Hwnd(), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void MainDialog::HideMainWindow(bool alsoCompanion) {
  ::ShowWindow(Hwnd(), SW_HIDE);
  // The companion is hidden only when asked and when it exists with a window.
  if (alsoCompanion && Companion() && Companion()->Hwnd()) ::ShowWindow(Companion()->Hwnd(), SW_HIDE);
}

int MainDialog::ShowMessage(const std::wstring& text, const std::optional<std::wstring>& caption,
                                     BoxOwner owner, unsigned buttons) {
  // Returns the id of the pressed button. Any owner other than MainWindow gives an unowned box,
  // and a missing caption gives the system's default title.
  return ::MessageBoxW(owner == BoxOwner::MainWindow ? Hwnd() : nullptr, text.c_str(),
                       caption ? caption->c_str() : nullptr, buttons);
}

}  // namespace cv
