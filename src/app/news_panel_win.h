// The news page panel: the main window's companion dialog, which shows the
// publisher's news page in an embedded WebBrowser control.
//
// The main window is a per-pixel-alpha layered window and cannot show child
// windows, so the browser lives on this colour-keyed popup, which the main
// window keeps over itself (CTranslucentDialog). Only the browser shows: the
// rest of the panel is the key colour. The panel loads the news page once and
// keeps the browser from offering its context menu and from closing anything
// by the keyboard (Esc, Alt+F4; Enter never ends the panel).
//
// The thread that creates the panel must have initialised OLE.
#pragma once

#include <windows.h>

#include "platform/activex_host_win.h"
#include "ui/translucent_dialog_win.h"
#include "workflow/services.h"

namespace cv {

// The WebBrowser control, {8856F961-340A-11D0-A96B-00C04FD705A2}.
inline constexpr CLSID kWebBrowserClsid = {
    0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};

// Wrapper of the WebBrowser control, hosted in a child window of the window
// class "CExplorer".
class CExplorer {
 public:
  static constexpr wchar_t kWindowClass[] = L"CExplorer";

  // Creates the host window and the control in it, with no persisted state
  // and no licence key; false, leaving no window, when the control cannot be
  // made or activated.
  bool Create(const wchar_t* windowName, DWORD style, const RECT& rect, HWND parent, UINT id);
  // Releases the control and destroys its window.
  void Destroy() { m_host.Destroy(); }
  HWND Hwnd() const { return m_host.Hwnd(); }

  // Starts loading `url` (the control's dispatch method 104) with no flags,
  // target frame, post data or extra headers, and returns; the page loads on
  // its own.
  void Navigate(const wchar_t* url);

  // The control's keyboard accelerators, for keyboard messages bound for its windows.
  bool TranslateAccelerator(MSG* msg) { return m_host.TranslateAccelerator(msg); }

  ActiveXHost& Host() { return m_host; }

 private:
  ActiveXHost m_host;
};

class CChildDlg : public CStandardDialog {
 public:
  // Where the browser sits in the panel: three pixels left of and above the
  // client origin, so that its frame on those two sides is cut off.
  static constexpr int kBrowserX = -3;
  static constexpr int kBrowserY = -3;
  static constexpr int kBrowserWidth = 473;
  static constexpr int kBrowserHeight = 232;
  static constexpr COLORREF kKeyColor = RGB(0, 255, 0);

  explicit CChildDlg(HWND parent);

  // Messages bound for the panel or a window inside it (the browser's own
  // windows too): Esc, both right-button messages and Alt+F4 are swallowed;
  // other keyboard messages go to the browser's accelerators; the rest is
  // left to the dialog.
  BOOL PreTranslateMessage(MSG* msg) override;

  CExplorer& Browser() { return m_browser; }

 protected:
  // Puts the browser in place of the template's control 1007 and starts
  // loading the news page. Where the browser control cannot be made, the
  // panel destroys its own window here, so that Create() returns false and
  // the main window goes on without the panel.
  BOOL OnInitDialog() override;
  // Enter never ends the panel. Cancel (inherited) closes the main window
  // first; the filter keeps Esc from leading there.
  void OnOK() override;
  // WM_DESTROY gets the base processing only: the browser's host window,
  // destroyed with the panel, releases the control itself.

 private:
  bool CreateBrowser();

  CExplorer m_browser;
};

}  // namespace cv
