/*
 * Runs resource-template dialogs through one static DialogProc, which finds the CDialogBase in
 * DWLP_USER (set at WM_INITDIALOG from the creation parameter) and hands each message to the
 * virtual OnMessage. DoModal drives its own GetMessage loop and offers each message first to a
 * modeless dialog, then to PreTranslateMessage, then to IsDialogMessageW. Modeless dialogs stay in
 * a process-wide list, guarded by a mutex, from Create until WM_NCDESTROY or the destructor, so
 * that PreTranslateModeless can find the dialog a message belongs to.
 */
#include "platform/dialog_win.h"

#include <algorithm>
#include <mutex>
#include <vector>
#include "platform/sync.h"

namespace cv {

namespace {

// The live modeless dialogs, each with the thread its window belongs to.
struct ModelessEntry {
  // The thread that owns the dialog's window; PreTranslateModeless matches only the calling
  // thread's entries.
  DWORD thread;
  CDialogBase* dialog;
};

Mutex g_modelessLock;

// A function-local static, so the list is built on first use.
std::vector<ModelessEntry>& ModelessDialogs() {
  static std::vector<ModelessEntry> dialogs;
  return dialogs;
}

}  // namespace

CDialogBase::CDialogBase(UINT templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}

// Unregistering comes first, so no message loop finds this object while it is torn down. Clearing
// DWLP_USER makes DialogProc ignore the messages DestroyWindow sends, because the derived part of
// the object is already destroyed by then.
CDialogBase::~CDialogBase() {
  UnregisterModeless();
  if (m_hwnd && ::IsWindow(m_hwnd)) {
    ::SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
    ::DestroyWindow(m_hwnd);
  }
}

bool CDialogBase::Create() {
  // A modal window is made here without entering the modeless list.
  if (m_modal) {
    m_hwnd = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), m_parent,
                                  &CDialogBase::DialogProc, reinterpret_cast<LPARAM>(this));
    return m_hwnd != nullptr;
  }
  if (m_hwnd) return false;
  HWND hwnd = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_templateId), m_parent,
                                   &CDialogBase::DialogProc, reinterpret_cast<LPARAM>(this));
  // WM_INITDIALOG has set m_hwnd, and WM_NCDESTROY has cleared it again if
  // the dialog destroyed itself meanwhile: CreateDialogParamW may then still
  // return the dead handle.
  if (!hwnd || m_hwnd != hwnd) {
    m_hwnd = nullptr;
    return false;
  }
  RegisterModeless();
  return true;
}

void CDialogBase::RegisterModeless() {
  std::lock_guard<Mutex> lock(g_modelessLock);
  ModelessDialogs().push_back({::GetWindowThreadProcessId(m_hwnd, nullptr), this});
}

void CDialogBase::UnregisterModeless() {
  std::lock_guard<Mutex> lock(g_modelessLock);
  auto& dialogs = ModelessDialogs();
  dialogs.erase(
      std::remove_if(dialogs.begin(), dialogs.end(), [this](const ModelessEntry& e) { return e.dialog == this; }),
      dialogs.end());
}

bool CDialogBase::PreTranslateModeless(MSG* msg) {
  if (!msg || !msg->hwnd) return false;
  CDialogBase* target = nullptr;
  HWND targetHwnd = nullptr;
  {
    std::lock_guard<Mutex> lock(g_modelessLock);
    const DWORD thread = ::GetCurrentThreadId();
    const auto& dialogs = ModelessDialogs();
    // From the message's window up through its parents: the innermost
    // modeless dialog holding it is the one it is bound for.
    for (HWND w = msg->hwnd; w && !target;
         w = (::GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD) ? ::GetParent(w) : nullptr) {
      for (const ModelessEntry& e : dialogs) {
        if (e.thread == thread && e.dialog->m_hwnd == w) {
          target = e.dialog;
          targetHwnd = w;
          break;
        }
      }
    }
  }
  // The lock is already released here, so a filter that creates or destroys a dialog can take it
  // again without waiting on this call.
  if (!target) return false;
  if (target->PreTranslateMessage(msg)) return true;
  // The filter may have destroyed the dialog: only its window handle is used
  // from here, and IsDialogMessageW declines a dead one.
  return ::IsDialogMessageW(targetHwnd, msg) != FALSE;
}

INT_PTR CDialogBase::DoModal() {
  m_modal = true;
  m_endRequested = false;
  // The parent's state is read before the dialog exists, so it is only re-enabled afterwards if it
  // was enabled at the start.
  const bool parentWasEnabled = m_parent && ::IsWindowEnabled(m_parent);
  if (!Create()) {
    OnModalEnd();
    return -1;
  }
  if (parentWasEnabled) ::EnableWindow(m_parent, FALSE);
  // If EndDialog ran during OnInitDialog, the window is never shown and the loop body never runs.
  if (!m_endRequested) ::ShowWindow(m_hwnd, SW_SHOW);
  MSG msg;
  while (!m_endRequested) {
    BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // WM_QUIT is posted again with its exit code, so the caller's loop ends too.
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // A result of -1 is a GetMessage failure; looping again would only repeat it, so the run ends.
    if (got < 0) break;
    if (PreTranslateModeless(&msg)) continue;
    if (PreTranslateMessage(&msg)) continue;
    if (::IsDialogMessageW(m_hwnd, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  OnModalEnd();
  // The parent is enabled again before the dialog is destroyed, so it is enabled when activation
  // leaves the dialog.
  if (parentWasEnabled) ::EnableWindow(m_parent, TRUE);
  // DWLP_USER is cleared first, so messages sent during destruction reach no handler of this
  // object.
  if (m_hwnd) {
    ::SetWindowLongPtrW(m_hwnd, DWLP_USER, 0);
    ::DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
  }
  return m_result;
}

void CDialogBase::EndDialog(INT_PTR result) {
  m_result = result;
  m_endRequested = true;
  // A modeless dialog is destroyed at once. A modal one only sets the flag, and the posted WM_NULL
  // makes GetMessage return so that the loop tests the flag.
  if (!m_modal && m_hwnd) {
    ::DestroyWindow(m_hwnd);
  } else if (m_hwnd) {
    ::PostMessageW(m_hwnd, WM_NULL, 0, 0);  // wake the modal loop
  }
}

BOOL CDialogBase::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CDialogBase::OnInitDialog() { return TRUE; }
void CDialogBase::OnOK() { EndDialog(IDOK); }
void CDialogBase::OnCancel() { EndDialog(IDCANCEL); }
bool CDialogBase::OnCommand(WORD, WORD, HWND) { return false; }
void CDialogBase::OnModalEnd() {}

INT_PTR CDialogBase::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  switch (msg) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_COMMAND: {
      const WORD id = LOWORD(wParam);
      const WORD code = HIWORD(wParam);
      if (id == IDOK && code == BN_CLICKED) {
        OnOK();
        return TRUE;
      }
      if (id == IDCANCEL && code == BN_CLICKED) {
        OnCancel();
        return TRUE;
      }
      if (OnCommand(id, code, reinterpret_cast<HWND>(lParam))) return TRUE;
      break;
    }
    case WM_CLOSE:
      OnCancel();
      return TRUE;
    case WM_NCDESTROY:
      // The modal loop keeps m_hwnd until it destroys the window itself.
      if (!m_modal) m_hwnd = nullptr;
      break;
    default:
      break;
  }
  // Every message not returned above, including WM_NCDESTROY, ends here, so the default dialog
  // processing runs for it.
  handled = false;
  return FALSE;
}

INT_PTR CALLBACK CDialogBase::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  CDialogBase* self = nullptr;
  // Messages sent before WM_INITDIALOG find no pointer in DWLP_USER and return FALSE.
  if (msg == WM_INITDIALOG) {
    self = reinterpret_cast<CDialogBase*>(lParam);
    self->m_hwnd = hwnd;
    ::SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<CDialogBase*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  if (!self) return FALSE;
  bool handled = true;
  INT_PTR result = self->OnMessage(msg, wParam, lParam, handled);
  // This runs after OnMessage, so a modeless dialog leaves the list even when a derived class does
  // not pass WM_NCDESTROY on to its base.
  if (msg == WM_NCDESTROY && !self->m_modal) {
    self->UnregisterModeless();
    self->m_hwnd = nullptr;
  }
  if (!handled) return FALSE;
  // The WM_INITDIALOG result is returned directly, where TRUE lets the system set the focus; the
  // results of other messages go through DWLP_MSGRESULT.
  if (msg == WM_INITDIALOG) return result;
  ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, static_cast<LONG_PTR>(result));
  return TRUE;
}

}  // namespace cv
