// A dialog from a resource template, modal or modeless, with message
// dispatch that a derived class extends and that falls back to its base's.
//
// A derived class overrides OnMessage for the messages it handles and calls
// its base class's OnMessage for the rest; the base handles WM_INITDIALOG
// (OnInitDialog), WM_COMMAND for IDOK/IDCANCEL (OnOK/OnCancel), WM_CLOSE
// (OnCancel) and WM_COMMAND in general (OnCommand). The modal loop is our
// own, so PreTranslateMessage sees every message before the dialog does.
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
  // Creates the dialog as a modeless window; false when it cannot be made.
  bool Create();
  void EndDialog(INT_PTR result);

  HWND Hwnd() const { return m_hwnd; }
  HWND Item(int id) const { return ::GetDlgItem(m_hwnd, id); }
  UINT TemplateId() const { return m_templateId; }
  HWND Parent() const { return m_parent; }

  // Called for every message of the modal loop before it is dispatched;
  // true means the message has been handled.
  virtual BOOL PreTranslateMessage(MSG* msg);

 protected:
  // Handles one message; set `handled` to false (the default on entry is
  // true) to let the default dialog processing run.
  virtual INT_PTR OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  // WM_COMMAND other than IDOK/IDCANCEL; true when handled.
  virtual bool OnCommand(WORD id, WORD code, HWND control);

 private:
  static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);

  UINT m_templateId;
  HWND m_parent;
  HWND m_hwnd = nullptr;
  bool m_modal = false;
  bool m_endRequested = false;
  INT_PTR m_result = IDCANCEL;
};

}  // namespace cv
