// A minimal in-place host for one ActiveX control, in place of a framework's
// control container.
//
// The host is a child window of its own (window class named by the caller)
// whose client area the control fills once it is activated in place. The
// host's site object gives the control what an embedded WebBrowser needs and
// no more: a client site, an in-place site with a frame (no menus, no tool
// space, no document window), ambient properties saying "user mode", and a
// document host handler that turns the context menu off. Moving or sizing
// the host window reaches the control through SetObjectRects; keyboard
// messages reach the UI-active control's accelerators through
// TranslateAccelerator, which the owner's message filter calls.
//
// Threading: the host, its window and the control belong to the thread that
// created them, which must have initialised OLE (OleInitialize, a
// single-threaded apartment) before Create and keep it until the host is gone.
//
// Teardown, from Destroy, the destructor or the host window's WM_DESTROY
// (when the parent window is destroyed first): in-place deactivation, Close
// without saving, the client site taken back, the control's interfaces
// released, the site cut off from the host and released. A control that
// keeps a reference to the site past that finds a site that answers without
// touching the host.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <utility>

#include "platform/com_ptr.h"

namespace cv {

class ActiveXHost {
 public:
  ActiveXHost();
  ~ActiveXHost();
  ActiveXHost(const ActiveXHost&) = delete;
  ActiveXHost& operator=(const ActiveXHost&) = delete;

  // Creates the host window (window class `className`, registered on first
  // use) as a child of `parent` with the given text, style, rectangle in the
  // parent's client coordinates and control id, then creates the control
  // `clsid` in process, with no persisted state, and activates it in place
  // over the host's client area. False, leaving no window and holding no
  // control, when any step fails (no such control, COM not initialised, no
  // in-place activation) or when this host already holds a window.
  bool Create(REFCLSID clsid, const wchar_t* className, const wchar_t* windowName, DWORD style, const RECT& rect,
              HWND parent, UINT id);
  // Closes and releases the control, then destroys the host window.
  void Destroy();

  HWND Hwnd() const { return m_hwnd; }
  // Asks the control for an interface; E_NOINTERFACE without a control.
  HRESULT QueryControl(REFIID iid, void** out) const;
  bool IsInPlaceActive() const { return m_inPlaceActive; }
  bool IsUiActive() const { return m_uiActive; }

  // Offers a keyboard message bound for the host window or a window inside
  // it to the UI-active control's accelerator handling; true when the control
  // has handled it.
  bool TranslateAccelerator(MSG* msg);

 private:
  class Site;
  friend class Site;

  static bool RegisterHostClass(const wchar_t* className);
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  bool CreateControl(REFCLSID clsid);
  void ReleaseControl();
  void PlaceControl();

  HWND m_hwnd = nullptr;
  ComPtr<Site> m_site;
  ComPtr<IOleObject> m_object;
  ComPtr<IOleInPlaceObject> m_inPlace;
  // The control's active object while it is UI active (IOleInPlaceFrame::SetActiveObject).
  ComPtr<IOleInPlaceActiveObject> m_active;
  bool m_inPlaceActive = false;
  bool m_uiActive = false;
  bool m_releasing = false;
  bool m_placing = false;
};

}  // namespace cv
