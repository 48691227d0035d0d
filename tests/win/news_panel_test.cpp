// The news page panel, its ActiveX host and the routing of a modal loop's
// messages to modeless dialogs.
//
// Our Wine prefix runs with the browser engine switched off (mshtml
// disabled); what the WebBrowser control does there decides which facts the
// panel tests check: a panel with its browser in place, or no panel window.
#include <windows.h>
#include <mshtmhst.h>
#include <exdisp.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/news_panel_win.h"
#include "platform/activex_host_win.h"
#include "platform/dialog_win.h"
#include "resources/resource_ids.h"

namespace cv {
namespace {

// A plain top-level window standing in for the main window. It records
// WM_CLOSE (without closing) and whether a watched window still existed then.
struct ParentRecord {
  int closes = 0;
  bool watchedAliveAtClose = false;
  HWND watched = nullptr;
};

LRESULT CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* record = reinterpret_cast<ParentRecord*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_CLOSE && record) {
    ++record->closes;
    record->watchedAliveAtClose = record->watched && ::IsWindow(record->watched);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

UniqueWindow MakeParent(ParentRecord* record) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &ParentProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"NewsPanelTestParent";
  ::RegisterClassExW(&wc);
  UniqueWindow parent(::CreateWindowExW(0, wc.lpszClassName, L"parent", WS_OVERLAPPEDWINDOW, 100, 100, 800, 500,
                                        nullptr, nullptr, wc.hInstance, nullptr));
  if (parent) ::SetWindowLongPtrW(parent.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(record));
  return parent;
}

struct OwnedWalk {
  HWND owner;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectOwned(HWND w, LPARAM p) {
  auto* walk = reinterpret_cast<OwnedWalk*>(p);
  if (::GetWindow(w, GW_OWNER) == walk->owner) walk->found.push_back(w);
  return TRUE;
}

// The windows of this thread that `owner` owns (a panel is one).
std::vector<HWND> OwnedWindows(HWND owner) {
  OwnedWalk walk{owner, {}};
  ::EnumThreadWindows(::GetCurrentThreadId(), &CollectOwned, reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

class NewsPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_oleInit = ::OleInitialize(nullptr);
    m_parent = MakeParent(&m_record);
    ASSERT_TRUE(m_parent);
  }
  void TearDown() override {
    m_parent.Reset();
    if (SUCCEEDED(m_oleInit)) ::OleUninitialize();
  }

  HWND Parent() const { return m_parent.Get(); }
  std::vector<HWND> OwnedWindows() const { return cv::OwnedWindows(m_parent.Get()); }

  static void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  HRESULT m_oleInit = E_FAIL;
  ParentRecord m_record;
  UniqueWindow m_parent;
};

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  return name;
}

RECT RectInParent(HWND hwnd) {
  RECT rect{};
  ::GetWindowRect(hwnd, &rect);
  ::MapWindowPoints(nullptr, ::GetParent(hwnd), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// The panel with its protected handlers reachable.
class TestPanel : public CChildDlg {
 public:
  using CChildDlg::CChildDlg;
  using CChildDlg::OnCancel;
  using CChildDlg::OnOK;
};

TEST_F(NewsPanelTest, CreatesBrowserInPlaceOrLeavesNoWindow) {
  TestPanel panel(Parent());
  const bool created = panel.Create();
  if (!created) {
    // No browser control: no panel window, no browser window, nothing left behind.
    EXPECT_EQ(panel.Hwnd(), nullptr);
    EXPECT_EQ(panel.Browser().Hwnd(), nullptr);
    EXPECT_TRUE(OwnedWindows().empty());
    EXPECT_EQ(m_record.closes, 0);
    return;
  }
  HWND hwnd = panel.Hwnd();
  ASSERT_TRUE(::IsWindow(hwnd));
  EXPECT_EQ(OwnedWindows(), std::vector<HWND>{hwnd});

  // A colour-keyed layered popup.
  EXPECT_TRUE(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_LAYERED);
  COLORREF key = 0;
  DWORD flags = 0;
  ASSERT_TRUE(::GetLayeredWindowAttributes(hwnd, &key, nullptr, &flags));
  EXPECT_EQ(key, RGB(0, 255, 0));
  EXPECT_TRUE(flags & LWA_COLORKEY);

  // The browser has taken the placeholder's place: the one child, id 1007.
  HWND browser = panel.Browser().Hwnd();
  ASSERT_TRUE(browser);
  EXPECT_EQ(::GetDlgItem(hwnd, IDC_NEWS_BROWSER), browser);
  EXPECT_EQ(::GetWindow(hwnd, GW_CHILD), browser);
  EXPECT_EQ(::GetWindow(browser, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(ClassOf(browser), L"CExplorer");

  const RECT rect = RectInParent(browser);
  EXPECT_EQ(rect.left, -3);
  EXPECT_EQ(rect.top, -3);
  EXPECT_EQ(rect.right - rect.left, 473);
  EXPECT_EQ(rect.bottom - rect.top, 232);
  const LONG_PTR style = ::GetWindowLongPtrW(browser, GWL_STYLE);
  EXPECT_FALSE(style & WS_BORDER);
  EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE | WS_TABSTOP), WS_CHILD | WS_VISIBLE | WS_TABSTOP);

  // The control is active in place and fills the browser window.
  EXPECT_TRUE(panel.Browser().Host().IsInPlaceActive());
  HWND control = ::GetWindow(browser, GW_CHILD);
  ASSERT_TRUE(control);
  EXPECT_EQ(RectInParent(control).right - RectInParent(control).left, 473);
  EXPECT_EQ(RectInParent(control).bottom - RectInParent(control).top, 232);

  // The news page has been asked for (Navigate, method 104, reached the control).
  ComPtr<IWebBrowser2> web;
  ASSERT_EQ(panel.Browser().Host().QueryControl(IID_IWebBrowser2, web.PutVoid()), S_OK);
  std::wstring location;
  for (int i = 0; i < 40 && location != kNewsPageUrl; ++i) {
    Pump();
    BSTR raw = nullptr;
    if (SUCCEEDED(web->get_LocationURL(&raw)) && raw) location = raw;
    ::SysFreeString(raw);
    if (location != kNewsPageUrl) ::Sleep(50);
  }
  EXPECT_EQ(location, kNewsPageUrl);

  EXPECT_TRUE(::IsWindow(hwnd));
  EXPECT_EQ(m_record.closes, 0);
}

// On a thread without OLE the browser control cannot be made, as on a
// machine without it: the panel takes its window away again.
TEST_F(NewsPanelTest, WithoutTheBrowserControlCreateFailsAndLeavesNoWindow) {
  bool created = true;
  HWND panelHwnd = nullptr;
  std::vector<HWND> owned{nullptr};
  ParentRecord record;
  std::thread thread([&] {
    UniqueWindow parent = MakeParent(&record);
    if (!parent) return;
    TestPanel panel(parent.Get());
    created = panel.Create();
    panelHwnd = panel.Hwnd();
    owned = cv::OwnedWindows(parent.Get());
  });
  thread.join();
  EXPECT_FALSE(created);
  EXPECT_EQ(panelHwnd, nullptr);
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(record.closes, 0);
}

TEST_F(NewsPanelTest, FilterSwallowsEscRightButtonAndAltF4Only) {
  TestPanel panel(Parent());  // the filter does not depend on the window
  struct Case {
    UINT message;
    WPARAM wParam;
    BOOL swallowed;
  };
  const Case cases[] = {
      {WM_KEYDOWN, VK_ESCAPE, TRUE}, {WM_RBUTTONDOWN, 0, TRUE},      {WM_RBUTTONUP, 0, TRUE},
      {WM_SYSKEYDOWN, VK_F4, TRUE},  {WM_KEYDOWN, VK_RETURN, FALSE}, {WM_KEYDOWN, 'A', FALSE},
      {WM_KEYDOWN, VK_F4, FALSE},    {WM_KEYUP, VK_ESCAPE, FALSE},   {WM_CHAR, VK_ESCAPE, FALSE},
      {WM_SYSKEYDOWN, VK_F5, FALSE}, {WM_LBUTTONDOWN, 0, FALSE},     {WM_RBUTTONDBLCLK, 0, FALSE},
  };
  for (const Case& c : cases) {
    MSG msg{};
    msg.hwnd = Parent();
    msg.message = c.message;
    msg.wParam = c.wParam;
    EXPECT_EQ(panel.PreTranslateMessage(&msg), c.swallowed) << "message " << c.message << " key " << c.wParam;
  }
}

TEST_F(NewsPanelTest, OkEndsNothingAndCancelClosesTheParentFirst) {
  TestPanel panel(Parent());
  const bool created = panel.Create();
  m_record.watched = panel.Hwnd();

  panel.OnOK();
  if (created) {
    // Enter reaches OnOK through the dialog manager.
    ::SendMessageW(panel.Hwnd(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    Pump();
    EXPECT_TRUE(::IsWindow(panel.Hwnd()));
  }
  EXPECT_EQ(m_record.closes, 0);

  panel.OnCancel();
  EXPECT_EQ(m_record.closes, 1);
  if (created) {
    EXPECT_TRUE(m_record.watchedAliveAtClose);  // the parent was asked first
    EXPECT_EQ(panel.Hwnd(), nullptr);
    EXPECT_FALSE(::IsWindow(m_record.watched));
  }
}

// ---------------------------------------------------------------------------
// The host itself.

TEST_F(NewsPanelTest, HostWithAnUnknownControlLeavesNoWindow) {
  const CLSID unknown = {0x0badc0de, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
  ActiveXHost host;
  EXPECT_FALSE(host.Create(unknown, L"CvTestAxHost", L"", WS_CHILD | WS_VISIBLE, RECT{0, 0, 100, 100}, Parent(), 77));
  EXPECT_EQ(host.Hwnd(), nullptr);
  EXPECT_EQ(::GetDlgItem(Parent(), 77), nullptr);
}

// With the WebBrowser control where it exists.
TEST_F(NewsPanelTest, HostSizesSitesAndReleasesTheControl) {
  ActiveXHost host;
  if (!host.Create(kWebBrowserClsid, L"CvTestAxHost", L"", WS_CHILD | WS_VISIBLE, RECT{10, 20, 210, 170}, Parent(),
                   77)) {
    GTEST_SKIP() << "no WebBrowser control here";
  }
  EXPECT_EQ(::GetDlgItem(Parent(), 77), host.Hwnd());
  ComPtr<IOleInPlaceObject> inPlace;
  ASSERT_EQ(host.QueryControl(IID_IOleInPlaceObject, inPlace.PutVoid()), S_OK);
  HWND control = nullptr;
  ASSERT_EQ(inPlace->GetWindow(&control), S_OK);
  ASSERT_TRUE(::IsChild(host.Hwnd(), control));

  // Moving and sizing the host reaches the control.
  ::MoveWindow(host.Hwnd(), 5, 5, 321, 123, TRUE);
  RECT rect{};
  ::GetClientRect(control, &rect);
  EXPECT_EQ(rect.right, 321);
  EXPECT_EQ(rect.bottom, 123);

  // The site: no context menu, run mode.
  ComPtr<IOleObject> object;
  ASSERT_EQ(host.QueryControl(IID_IOleObject, object.PutVoid()), S_OK);
  ComPtr<IOleClientSite> site;
  ASSERT_EQ(object->GetClientSite(site.Put()), S_OK);
  ASSERT_TRUE(site);
  ComPtr<IDocHostUIHandler> ui;
  ASSERT_EQ(site->QueryInterface(IID_IDocHostUIHandler, ui.PutVoid()), S_OK);
  POINT at{1, 1};
  EXPECT_EQ(ui->ShowContextMenu(0, &at, nullptr, nullptr), S_OK);
  ComPtr<IDispatch> ambient;
  ASSERT_EQ(site->QueryInterface(IID_IDispatch, ambient.PutVoid()), S_OK);
  VARIANT value;
  ::VariantInit(&value);
  DISPPARAMS none{};
  ASSERT_EQ(
      ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(value.vt, VT_BOOL);
  EXPECT_EQ(value.boolVal, VARIANT_TRUE);

  // Destroyed with its parent: the control goes, and neither the control nor
  // the site is kept alive by the host (ours are the last references).
  inPlace.Reset();
  ui.Reset();
  ambient.Reset();
  IOleObject* rawObject = object.Get();
  rawObject->AddRef();
  object.Reset();
  IOleClientSite* rawSite = site.Get();
  rawSite->AddRef();
  site.Reset();
  m_parent.Reset();
  EXPECT_EQ(host.Hwnd(), nullptr);
  EXPECT_FALSE(host.IsInPlaceActive());
  EXPECT_EQ(rawObject->Release(), 0u);
  EXPECT_EQ(rawSite->Release(), 0u);
}

// ---------------------------------------------------------------------------
// A modal loop's messages for a modeless dialog of the same thread.

class RecordingDialog : public CDialogBase {
 public:
  struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
  };
  explicit RecordingDialog(HWND parent) : CDialogBase(IDD_NEWS_PANEL, parent) {}

  BOOL PreTranslateMessage(MSG* msg) override {
    if (msg->message == WM_KEYDOWN || msg->message == WM_APP) seen.push_back({msg->hwnd, msg->message, msg->wParam});
    if (msg->message == WM_KEYDOWN && msg->wParam == swallowKey) return TRUE;
    if (msg->message == WM_APP && msg->hwnd == Hwnd()) {
      EndDialog(IDOK);
      return TRUE;
    }
    return FALSE;
  }

  std::vector<Seen> seen;
  WPARAM swallowKey = 0;
};

// A modal dialog that, once open, posts the given messages and then ends
// itself through its filter.
class ModalDialog : public RecordingDialog {
 public:
  struct Post {
    HWND hwnd;  // null: this dialog's control 1007
    UINT message;
    WPARAM wParam;
  };
  ModalDialog(HWND parent, std::vector<Post> posts) : RecordingDialog(parent), m_posts(std::move(posts)) {}

 protected:
  BOOL OnInitDialog() override {
    for (const Post& p : m_posts) ::PostMessageW(p.hwnd ? p.hwnd : Item(IDC_NEWS_BROWSER), p.message, p.wParam, 0);
    ::PostMessageW(Hwnd(), WM_APP, 0, 0);
    return TRUE;
  }

 private:
  std::vector<Post> m_posts;
};

TEST_F(NewsPanelTest, ModalLoopOffersModelessMessagesToTheirDialogFirst) {
  RecordingDialog modeless(Parent());
  modeless.swallowKey = VK_ESCAPE;  // unswallowed, Esc would cancel and destroy it
  ASSERT_TRUE(modeless.Create());
  HWND modelessChild = modeless.Item(IDC_NEWS_BROWSER);
  ASSERT_TRUE(modelessChild);

  ModalDialog modal(
      Parent(), {{modelessChild, WM_KEYDOWN, VK_ESCAPE}, {modelessChild, WM_KEYDOWN, 'A'}, {nullptr, WM_KEYDOWN, 'B'}});
  ASSERT_EQ(modal.DoModal(), IDOK);

  ASSERT_EQ(modeless.seen.size(), 2u);
  EXPECT_EQ(modeless.seen[0].hwnd, modelessChild);
  EXPECT_EQ(modeless.seen[0].wParam, static_cast<WPARAM>(VK_ESCAPE));
  EXPECT_EQ(modeless.seen[1].wParam, static_cast<WPARAM>('A'));
  EXPECT_TRUE(::IsWindow(modeless.Hwnd()));

  // The modal filter saw its own messages and none of the modeless dialog's.
  ASSERT_EQ(modal.seen.size(), 2u);
  EXPECT_EQ(modal.seen[0].wParam, static_cast<WPARAM>('B'));
  EXPECT_EQ(modal.seen[1].message, static_cast<UINT>(WM_APP));

  // Once its window is gone, a modeless dialog is no longer offered anything.
  modeless.EndDialog(IDCANCEL);
  EXPECT_EQ(modeless.Hwnd(), nullptr);
  MSG msg{};
  msg.hwnd = modelessChild;
  msg.message = WM_KEYDOWN;
  msg.wParam = VK_ESCAPE;
  EXPECT_FALSE(CDialogBase::PreTranslateModeless(&msg));
  EXPECT_EQ(modeless.seen.size(), 2u);
}

class SelfDestroyingDialog : public CDialogBase {
 public:
  explicit SelfDestroyingDialog(HWND parent) : CDialogBase(IDD_NEWS_PANEL, parent) {}

 protected:
  BOOL OnInitDialog() override {
    ::DestroyWindow(Hwnd());
    return FALSE;
  }
};

TEST_F(NewsPanelTest, ModelessCreateFailsWhenTheDialogDestroysItselfWhileInitialising) {
  SelfDestroyingDialog dialog(Parent());
  EXPECT_FALSE(dialog.Create());
  EXPECT_EQ(dialog.Hwnd(), nullptr);
  EXPECT_TRUE(OwnedWindows().empty());
}

TEST_F(NewsPanelTest, KeysAndRightClicksInThePageCloseNothingUnderAModalMainWindow) {
  TestPanel panel(Parent());
  if (!panel.Create()) GTEST_SKIP() << "no browser control here";
  // The innermost window of the browser, where the page's input arrives.
  HWND inner = panel.Browser().Hwnd();
  while (HWND child = ::GetWindow(inner, GW_CHILD)) inner = child;
  ASSERT_NE(inner, panel.Browser().Hwnd());

  ModalDialog main(Parent(), {{inner, WM_KEYDOWN, VK_ESCAPE},
                              {inner, WM_KEYDOWN, VK_RETURN},
                              {inner, WM_SYSKEYDOWN, VK_F4},
                              {inner, WM_RBUTTONDOWN, 0},
                              {inner, WM_RBUTTONUP, 0},
                              {panel.Hwnd(), WM_KEYDOWN, VK_ESCAPE}});
  ASSERT_EQ(main.DoModal(), IDOK);
  Pump();

  EXPECT_TRUE(::IsWindow(panel.Hwnd()));
  EXPECT_EQ(m_record.closes, 0);
  // None of them reached the main window's filter.
  ASSERT_EQ(main.seen.size(), 1u);
  EXPECT_EQ(main.seen[0].message, static_cast<UINT>(WM_APP));
}

}  // namespace
}  // namespace cv
