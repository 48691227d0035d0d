/*
 * Hosts one ActiveX control in a child window: Create makes the window, whose procedure records
 * the host, then CreateControl instantiates the control, hands it the site and activates it in
 * place over the whole client area. The Site answers the control's container calls, keeping the
 * host's activation flags and, through its Frame, the active object that TranslateAccelerator
 * sends keys to. Teardown runs through ReleaseControl, from Destroy or WM_DESTROY, and ends by
 * detaching the site so later callbacks reach no host.
 */
#include "platform/activex_host_win.h"

#include <mshtmhst.h>
#include <ocidl.h>
#include <olectl.h>

namespace cv {

namespace {

// The container name given to SetHostNames; no document name is passed.
constexpr wchar_t kHostNames[] = L"ActiveXHost";

// An empty rectangle when there is no window, so callers need not check for one.
RECT ClientRectOf(HWND hwnd) {
  RECT rect{};
  if (hwnd) ::GetClientRect(hwnd, &rect);
  return rect;
}

}  // namespace

// ---------------------------------------------------------------------------
// The site: one COM object per hosted control. Its frame is a second object
// with its own identity (a frame is not a site) that shares the site's
// reference count. Everything here runs on the host's thread; m_host is null
// once the host has let the control go.

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class ActiveXHost::Site final : public IOleClientSite,
                                public IOleInPlaceSite,
                                public IDocHostUIHandler,
                                public IDispatch {
 public:
  explicit Site(ActiveXHost* host) : m_host(host), m_frame(this) {}

  // Called once the control has dropped the site: any later callback finds m_host null and leaves
  // the host alone.
  void Detach() { m_host = nullptr; }
  IOleClientSite* ClientSite() { return this; }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IOleWindow resolves to the in-place site, whose GetWindow names the host window; frame
    // interfaces are answered only by the Frame.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite)) {
      *out = static_cast<IOleClientSite*>(this);
    } else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceSite)) {
      *out = static_cast<IOleInPlaceSite*>(this);
    } else if (IsEqualIID(iid, IID_IDocHostUIHandler)) {
      *out = static_cast<IDocHostUIHandler*>(this);
    } else if (IsEqualIID(iid, IID_IDispatch)) {
      *out = static_cast<IDispatch*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG refs = ::InterlockedDecrement(&m_refs);
    // The destructor is private, so reaching zero here is the only way a site is freed, taking its
    // frame with it.
    if (refs == 0) delete this;
    return static_cast<ULONG>(refs);
  }

  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** container) override {
    if (container) *container = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (of the in-place site): the host window.
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
    if (!hwnd) return E_POINTER;
    *hwnd = m_host ? m_host->m_hwnd : nullptr;
    // E_FAIL once the host is detached or its window is gone.
    return *hwnd ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  // IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return m_host && m_host->m_hwnd ? S_OK : S_FALSE; }
  // CreateControl checks this flag after DoVerb, and ReleaseControl deactivates only while it is
  // set.
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override {
    if (m_host) m_host->m_inPlaceActive = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override {
    if (m_host) m_host->m_uiActive = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, RECT* pos, RECT* clip,
                                             OLEINPLACEFRAMEINFO* info) override {
    // Out pointers are nulled before any check so no failure leaves stale values; the frame handed
    // out is counted on the site, and position and clip are both the full client area.
    if (frame) *frame = nullptr;
    if (doc) *doc = nullptr;
    if (!frame || !doc || !pos || !clip || !info) return E_POINTER;
    if (!m_host || !m_host->m_hwnd) return E_FAIL;
    *frame = &m_frame;
    m_frame.AddRef();
    *pos = ClientRectOf(m_host->m_hwnd);
    *clip = *pos;
    info->fMDIApp = FALSE;
    info->hwndFrame = m_frame.FrameWindow();
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  // Leaving UI activation also drops the recorded active object, so TranslateAccelerator forwards
  // no keys until the control is UI active again.
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override {
    if (m_host) {
      m_host->m_uiActive = false;
      m_host->m_active.Reset();
    }
    return S_OK;
  }
  // Clears the UI flag as well, in case OnUIDeactivate was not called first.
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override {
    if (m_host) {
      m_host->m_inPlaceActive = false;
      m_host->m_uiActive = false;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  // No undo is kept; the request only UI-deactivates the control.
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override {
    if (m_host && m_host->m_inPlace) m_host->m_inPlace->UIDeactivate();
    return S_OK;
  }
  // The rectangle asked for is ignored and the client area reapplied; PlaceControl's m_placing
  // guard stops a nested request made from inside SetObjectRects.
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT pos) override {
    if (!pos) return E_POINTER;
    // The control may not move itself: it keeps filling the host.
    if (m_host) m_host->PlaceControl();
    return S_OK;
  }

  // IDocHostUIHandler: the document's own user interface, except the context menu.
  HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override {
    return S_OK;  // "shown by the host": no menu at all
  }
  HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO*) override { return E_NOTIMPL; }  // the defaults
  HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                   IOleInPlaceUIWindow*) override {
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID*, DWORD) override { return S_FALSE; }
  HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR* key, DWORD) override {
    if (key) *key = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget*, IDropTarget** target) override {
    if (target) *target = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetExternal(IDispatch** external) override {
    if (external) *external = nullptr;
    return E_NOTIMPL;
  }
  // TranslateUrl and FilterDataObject return S_FALSE with a null result: URLs and data objects
  // pass unchanged.
  HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR, LPWSTR* out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject*, IDataObject** out) override {
    if (out) *out = nullptr;
    return S_FALSE;
  }

  // IDispatch: the ambient properties.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    // Only property gets of the four listed ambient DISPIDs are answered, each as VT_BOOL;
    // DISPID_AMBIENT_USERMODE, for example, yields VARIANT_TRUE.
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    bool value = false;
    switch (id) {
      case DISPID_AMBIENT_USERMODE:
        value = true;  // run mode, not design mode
        break;
      case DISPID_AMBIENT_UIDEAD:
      case DISPID_AMBIENT_SHOWHATCHING:
      case DISPID_AMBIENT_SHOWGRABHANDLES:
        value = false;
        break;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
    if (!result) return E_POINTER;
    ::VariantInit(result);
    result->vt = VT_BOOL;
    result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 private:
  // The in-place frame: no menus, no tool space; it records the control's
  // active object for keyboard accelerators.
  class Frame final : public IOleInPlaceFrame {
   public:
    // A plain back pointer: the frame is a member of its site, and its AddRef and Release go to
    // the site's count.
    explicit Frame(Site* site) : m_owner(site) {}

    // The host window's root ancestor, or null once the host is detached or has no window.
    HWND FrameWindow() const {
      HWND host = m_owner->m_host ? m_owner->m_host->m_hwnd : nullptr;
      return host ? ::GetAncestor(host, GA_ROOT) : nullptr;
    }

    // IUnknown: lives and dies with the site.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      if (!out) return E_POINTER;
      *out = nullptr;
      // Only the frame's own interface chain is answered; the site's interfaces cannot be reached
      // from the frame.
      if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleWindow) ||
          IsEqualIID(iid, IID_IOleInPlaceUIWindow) || IsEqualIID(iid, IID_IOleInPlaceFrame)) {
        *out = static_cast<IOleInPlaceFrame*>(this);
        AddRef();
        return S_OK;
      }
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_owner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_owner->Release(); }

    // IOleWindow
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override {
      if (!hwnd) return E_POINTER;
      *hwnd = FrameWindow();
      return *hwnd ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceUIWindow
    HRESULT STDMETHODCALLTYPE GetBorder(LPRECT border) override {
      // No toolbar space: requests get INPLACE_E_NOTOOLSPACE, while SetBorderSpace with null,
      // asking for none, succeeds.
      if (border) ::SetRectEmpty(border);
      return INPLACE_E_NOTOOLSPACE;
    }
    HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS widths) override {
      return widths ? INPLACE_E_NOTOOLSPACE : S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject* active, LPCOLESTR) override {
      // The control passes its active object on UI activation and null when leaving it; m_active
      // is what ActiveXHost::TranslateAccelerator forwards keys to.
      if (ActiveXHost* host = m_owner->m_host) host->m_active.Assign(active);
      return S_OK;
    }

    // IOleInPlaceFrame
    HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS widths) override {
      if (widths) {
        for (LONG& width : widths->width) width = 0;
      }
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

   private:
    Site* m_owner;
  };

  ~Site() = default;

  LONG m_refs = 1;
  ActiveXHost* m_host;
  Frame m_frame;
};

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// ActiveXHost

ActiveXHost::ActiveXHost() = default;

// Both steps do nothing once done, so a host already destroyed is left as it is.
ActiveXHost::~ActiveXHost() { Destroy(); }

bool ActiveXHost::RegisterHostClass(const wchar_t* className) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  // A class already registered under this name is accepted only if it uses this window procedure;
  // otherwise Create fails.
  if (::GetClassInfoExW(instance, className, &existing)) return existing.lpfnWndProc == &ActiveXHost::WindowProc;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &ActiveXHost::WindowProc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  // No background brush: the control covers the whole client area.
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

bool ActiveXHost::Create(REFCLSID clsid, const wchar_t* className, const wchar_t* windowName, DWORD style,
                         const RECT& rect, HWND parent, UINT id) {
  // One window and one control at a time: a second Create fails and leaves the first untouched.
  if (m_hwnd || m_object || !className) return false;
  if (!RegisterHostClass(className)) return false;
  // `this` is the creation parameter, so WindowProc sets m_hwnd before CreateWindowExW returns;
  // WS_CHILD is always added.
  HWND hwnd = ::CreateWindowExW(0, className, windowName ? windowName : L"", style | WS_CHILD, rect.left, rect.top,
                                rect.right - rect.left, rect.bottom - rect.top, parent,
                                reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), ::GetModuleHandleW(nullptr), this);
  if (!hwnd) return false;
  // Destroy releases whatever part of the control exists and the window, leaving the host empty
  // for another Create.
  if (!CreateControl(clsid)) {
    Destroy();
    return false;
  }
  return true;
}

bool ActiveXHost::CreateControl(REFCLSID clsid) {
  // The site is made first, since SetClientSite may come before or after InitNew.
  m_site.Reset(new Site(this));
  if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject, m_object.PutVoid()))) {
    return false;
  }
  DWORD misc = 0;
  if (FAILED(m_object->GetMiscStatus(DVASPECT_CONTENT, &misc))) misc = 0;
  // Controls flagged OLEMISC_SETCLIENTSITEFIRST receive the site before InitNew, all others after
  // it.
  const bool siteFirst = (misc & OLEMISC_SETCLIENTSITEFIRST) != 0;
  if (siteFirst && FAILED(m_object->SetClientSite(m_site->ClientSite()))) return false;
  // A fresh control: no persisted state to load.
  ComPtr<IPersistStreamInit> persist;
  if (SUCCEEDED(m_object->QueryInterface(IID_IPersistStreamInit, persist.PutVoid())) && persist) {
    if (FAILED(persist->InitNew())) return false;
  }
  if (!siteFirst && FAILED(m_object->SetClientSite(m_site->ClientSite()))) return false;
  m_object->SetHostNames(kHostNames, nullptr);
  // The in-place object is required: PlaceControl and ReleaseControl work through it.
  if (FAILED(m_object->QueryInterface(IID_IOleInPlaceObject, m_inPlace.PutVoid())) || !m_inPlace) return false;
  RECT client = ClientRectOf(m_hwnd);
  if (FAILED(m_object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, m_site->ClientSite(), 0, m_hwnd, &client))) {
    return false;
  }
  // A successful DoVerb is not enough: the control must also have called OnInPlaceActivate.
  if (!m_inPlaceActive) return false;
  PlaceControl();
  return true;
}

void ActiveXHost::PlaceControl() {
  // Nothing to place before the control is in place or once the window is gone.
  if (!m_inPlace || !m_hwnd || m_placing) return;
  m_placing = true;  // a control may ask for its place again from inside SetObjectRects
  RECT client = ClientRectOf(m_hwnd);
  // Position and clip are the same rectangle: the control fills the host, unclipped.
  m_inPlace->SetObjectRects(&client, &client);
  m_placing = false;
}

void ActiveXHost::ReleaseControl() {
  // A nested call, as from WM_DESTROY while a release is under way, returns at once.
  if (m_releasing) return;
  m_releasing = true;
  // The control calls back into the site while it deactivates (OnUIDeactivate,
  // OnInPlaceDeactivate, SetActiveObject(null)); the site still reaches this
  // host then, and is cut off only once the control has let it go.
  if (m_inPlace && m_inPlaceActive) m_inPlace->InPlaceDeactivate();
  if (m_object) {
    m_object->Close(OLECLOSE_NOSAVE);
    m_object->SetClientSite(nullptr);
  }
  m_inPlace.Reset();
  m_object.Reset();
  m_active.Reset();
  m_inPlaceActive = false;
  m_uiActive = false;
  if (m_site) {
    // Detach follows every callback the control may make while closing; dropping m_site afterwards
    // may free the site.
    m_site->Detach();
    m_site.Reset();
  }
  m_releasing = false;
}

void ActiveXHost::Destroy() {
  ReleaseControl();
  if (m_hwnd) ::DestroyWindow(m_hwnd);  // WM_NCDESTROY clears m_hwnd
  m_hwnd = nullptr;
}

HRESULT ActiveXHost::QueryControl(REFIID iid, void** out) const {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!m_object) return E_NOINTERFACE;
  return m_object->QueryInterface(iid, out);
}

bool ActiveXHost::TranslateAccelerator(MSG* msg) {
  // Only keyboard messages for the host or a window beneath it are forwarded, and only while the
  // control has an active object.
  if (!msg || !m_active || !m_hwnd) return false;
  if (msg->message < WM_KEYFIRST || msg->message > WM_KEYLAST) return false;
  if (msg->hwnd != m_hwnd && !::IsChild(m_hwnd, msg->hwnd)) return false;
  // Held for the call: the control may let go of its active object meanwhile.
  ComPtr<IOleInPlaceActiveObject> active;
  active.Assign(m_active.Get());
  // True only when the control returns S_OK, meaning it handled the key.
  return active->TranslateAccelerator(msg) == S_OK;
}

LRESULT CALLBACK ActiveXHost::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // At WM_NCCREATE the creation parameter carries the host: it is kept in the window's user data
  // for later messages, and m_hwnd is set for CreateControl.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<ActiveXHost*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    if (self) self->m_hwnd = hwnd;
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  auto* self = reinterpret_cast<ActiveXHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages before WM_NCCREATE or after WM_NCDESTROY get only the default handling.
  if (!self) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_SIZE:
      self->PlaceControl();
      return 0;
    case WM_SETFOCUS:
      // The host itself takes no keys: the focus goes on to the control,
      // which becomes UI active and so gets the keyboard accelerators.
      if (self->m_object && self->m_site && !self->m_releasing) {
        RECT client = ClientRectOf(hwnd);
        self->m_object->DoVerb(OLEIVERB_UIACTIVATE, nullptr, self->m_site->ClientSite(), 0, hwnd, &client);
      }
      return 0;
    case WM_DESTROY:
      // Destroyed with its parent: the control goes while its windows exist.
      self->ReleaseControl();
      break;
    // The pointer is cleared so no later message reaches the host, and m_hwnd so Destroy does not
    // destroy the window again.
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      self->m_hwnd = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace cv
