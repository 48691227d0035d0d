// A dialog from a resource template, modal or modeless, with message
// dispatch that a derived class extends and that falls back to its base's.
//
// A derived class overrides OnMessage for the messages it handles and calls
// its base class's OnMessage for the rest; the base handles WM_INITDIALOG
// (OnInitDialog), WM_COMMAND for IDOK/IDCANCEL (OnOK/OnCancel), WM_CLOSE
// (OnCancel) and WM_COMMAND in general (OnCommand). The modal loop is our
// own, so PreTranslateMessage sees every message before the dialog does.
//
// A modal run ends when EndDialog is called, when the loop receives WM_QUIT
// (which it posts again for the caller's loop) or when GetMessage fails;
// OnModalEnd is then called, before the window is destroyed, whichever way
// it ended (also when the window could not be made).
//
// Modeless dialogs made by Create are listed per thread while their window
// lives. The modal loop offers each message to the modeless dialog it is bound
// for (the dialog's window or one inside it) first: that dialog's
// PreTranslateMessage, then IsDialogMessageW for it; only messages none of
// them takes reach the modal dialog's PreTranslateMessage.
#pragma once

#include <windows.h>

namespace cv {

class CDialogBase {
 public:
  CDialogBase(UINT templateId, HWND parent);
  virtual ~CDialogBase();
  CDialogBase(const CDialogBase&) = delete;
  CDialogBase& operator=(const CDialogBase&) = delete;

  // Runs the dialog modally; returns the code given to EndDialog.
  INT_PTR DoModal();
  // Creates the dialog as a modeless window; false when it cannot be made,
  // also when the dialog has destroyed its window during OnInitDialog (then
  // no window is left), or when this dialog's window exists already.
  bool Create();
  void EndDialog(INT_PTR result);

  HWND Hwnd() const { return m_hwnd; }
  HWND Item(int id) const { return ::GetDlgItem(m_hwnd, id); }
  UINT TemplateId() const { return m_templateId; }
  HWND Parent() const { return m_parent; }

  // Called for every message of the modal loop before it is dispatched;
  // true means the message has been handled. A modeless dialog gets those
  // bound for its window or a window inside it.
  virtual BOOL PreTranslateMessage(MSG* msg);

  // Offers `msg` to the modeless dialog of the calling thread that it is bound
  // for, the innermost one if they nest: its PreTranslateMessage, then
  // IsDialogMessageW. True when that dialog has handled the message. Any
  // message loop of a thread with modeless dialogs calls this first.
  static bool PreTranslateModeless(MSG* msg);

 protected:
  // Handles one message; set `handled` to false (the default on entry is
  // true) to let the default dialog processing run.
  virtual INT_PTR OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  // WM_COMMAND other than IDOK/IDCANCEL; true when handled.
  virtual bool OnCommand(WORD id, WORD code, HWND control);
  // The modal run is over; the window, if it was made, still exists. The
  // default does nothing.
  virtual void OnModalEnd();

 private:
  static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
  void RegisterModeless();
  void UnregisterModeless();

  UINT m_templateId;
  HWND m_parent;
  HWND m_hwnd = nullptr;
  bool m_modal = false;
  bool m_endRequested = false;
  INT_PTR m_result = IDCANCEL;
};

}  // namespace cv
