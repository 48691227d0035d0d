#include "app/news_panel_win.h"

#include <oleauto.h>

#include <memory>

#include "resources/resource_ids.h"

namespace cv {

namespace {

constexpr DISPID kDispidNavigate = 0x68;

struct BstrFree {
  void operator()(OLECHAR* s) const { ::SysFreeString(s); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrFree>;

}  // namespace

// ---------------------------------------------------------------------------
// CExplorer

bool CExplorer::Create(const wchar_t* windowName, DWORD style, const RECT& rect, HWND parent, UINT id) {
  return m_host.Create(kWebBrowserClsid, kWindowClass, windowName, style, rect, parent, id);
}

void CExplorer::Navigate(const wchar_t* url) {
  ComPtr<IDispatch> dispatch;
  if (FAILED(m_host.QueryControl(IID_IDispatch, dispatch.PutVoid())) || !dispatch) return;
  UniqueBstr address(::SysAllocString(url ? url : L""));
  if (!address) return;
  // Flags, target frame, post data and headers: references to empty variants.
  VARIANT empty[4];
  for (VARIANT& v : empty) ::VariantInit(&v);
  // Arguments go last to first.
  VARIANT args[5];
  for (int i = 0; i < 4; ++i) {
    ::VariantInit(&args[i]);
    args[i].vt = VT_BYREF | VT_VARIANT;
    args[i].pvarVal = &empty[3 - i];
  }
  ::VariantInit(&args[4]);
  args[4].vt = VT_BSTR;
  args[4].bstrVal = address.get();
  DISPPARAMS params{};
  params.rgvarg = args;
  params.cArgs = 5;
  dispatch->Invoke(kDispidNavigate, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// CChildDlg

CChildDlg::CChildDlg(HWND parent) : CStandardDialog(IDD_NEWS_PANEL, kKeyColor, parent) {}

bool CChildDlg::CreateBrowser() {
  // The template holds a static placeholder for control 1007 (the dialog
  // manager cannot create an ActiveX control); the browser takes its place,
  // rectangle, window style bits and place in the tab order.
  HWND dialog = Hwnd();
  RECT rect{};
  DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  HWND previous = nullptr;
  if (HWND placeholder = Item(IDC_NEWS_BROWSER)) {
    ::GetWindowRect(placeholder, &rect);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    style = static_cast<DWORD>(::GetWindowLongPtrW(placeholder, GWL_STYLE)) & 0xFFFF0000u;
    previous = ::GetWindow(placeholder, GW_HWNDPREV);
    ::DestroyWindow(placeholder);
  }
  if (!m_browser.Create(L"", style, rect, dialog, IDC_NEWS_BROWSER)) return false;
  ::SetWindowPos(m_browser.Hwnd(), previous ? previous : HWND_TOP, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return true;
}

BOOL CChildDlg::OnInitDialog() {
  CStandardDialog::OnInitDialog();
  if (!CreateBrowser()) {
    // No browser control here (Wine without its browser engine, a broken
    // installation): a panel without its page is a green square, so it takes
    // its window away instead, and Create() reports that it made none.
    ::DestroyWindow(Hwnd());
    return FALSE;
  }
  HWND browser = m_browser.Hwnd();
  ::MoveWindow(browser, kBrowserX, kBrowserY, kBrowserWidth, kBrowserHeight, TRUE);
  const LONG_PTR style = ::GetWindowLongPtrW(browser, GWL_STYLE);
  ::SetWindowLongPtrW(browser, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_BORDER));
  ::SetWindowPos(browser, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  m_browser.Navigate(kNewsPageUrl);
  return TRUE;
}

void CChildDlg::OnOK() {}

BOOL CChildDlg::PreTranslateMessage(MSG* msg) {
  if (!msg) return FALSE;
  switch (msg->message) {
    case WM_KEYDOWN:
      if (msg->wParam == VK_ESCAPE) return TRUE;
      break;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      return TRUE;  // the browser's context menu never opens
    case WM_SYSKEYDOWN:
      if (msg->wParam == VK_F4) return TRUE;  // unlike the main window, Alt+F4 does nothing here
      break;
    default:
      break;
  }
  if (m_browser.TranslateAccelerator(msg)) return TRUE;
  return CStandardDialog::PreTranslateMessage(msg);
}

}  // namespace cv
