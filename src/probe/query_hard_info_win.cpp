/*
 * Connects to WMI and reads one property from the first object a query yields. ConnectWmi runs its
 * steps in a fixed order: COM start, process security, locator, ConnectServer on ROOT\CIMV2, proxy
 * blanket. Any failure leaves m_bConnected false, so every later QueryFirst returns empty text.
 * When CV_PROBE_FAULT_SEAM is defined, Injected lets environment variables force chosen steps to
 * fail; otherwise it is constant false and each real call runs.
 */
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cwchar>
#include <memory>

#include "probe/property_text.h"
#include "probe/query_hard_info.h"

namespace cv {
namespace {

// Lets Bstr free its string with SysFreeString.
struct BstrFree {
  void operator()(wchar_t* s) const noexcept { ::SysFreeString(s); }
};
using Bstr = std::unique_ptr<wchar_t, BstrFree>;

// SysAllocString gives null when it cannot allocate, so callers check the result.
Bstr MakeBstr(const wchar_t* text) { return Bstr(::SysAllocString(text)); }

// Clears a VARIANT when it goes out of scope.
class VariantOwner {
 public:
  // VariantInit makes the value VT_EMPTY, so clearing it is fine even when nothing was ever
  // stored.
  VariantOwner() noexcept { ::VariantInit(&m_value); }
  ~VariantOwner() { ::VariantClear(&m_value); }
  VariantOwner(const VariantOwner&) = delete;
  VariantOwner& operator=(const VariantOwner&) = delete;
  VARIANT* Get() noexcept { return &m_value; }

 private:
  VARIANT m_value;
};

#ifdef CV_PROBE_FAULT_SEAM
// Test-only build: the variable CV_PROBE_FAIL names the steps that are made to
// fail, separated by commas: a step of the connection ("init", "security",
// "locator", "connect", "blanket"), or a step of one query followed by the
// class it reads ("query:Win32_BIOS", "next:..", "none:..", "get:..", "null:..").
// "value:<class>" replaces the value read with the text of CV_PROBE_VALUE.
bool Injected(const wchar_t* step, const wchar_t* query = nullptr) {
  wchar_t list[512] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"CV_PROBE_FAIL", list, ARRAYSIZE(list));
  // Zero means the variable is unset or empty; a list too long for the buffer makes n at least the
  // buffer size, and then nothing is injected.
  if (n == 0 || n >= ARRAYSIZE(list)) return false;
  std::wstring wanted = step;
  if (query) {
    // The class is the text after "FROM ": for "SELECT * FROM Win32_BIOS" and step "get", wanted
    // becomes "get:Win32_BIOS".
    const wchar_t* from = std::wcsstr(query, L"FROM ");
    wanted += L':';
    wanted += from ? from + 5 : query;
  }
  // Commas are put around both the list and the wanted text, so only whole entries match:
  // "get:Win32_BIOS" does not match inside "xget:Win32_BIOS".
  const std::wstring all = std::wstring(L",") + list + L",";
  return all.find(L"," + wanted + L",") != std::wstring::npos;
}

void InjectValue(VARIANT* value, const wchar_t* query) {
  if (!Injected(L"value", query)) return;
  wchar_t text[256] = {};
  const DWORD n = ::GetEnvironmentVariableW(L"CV_PROBE_VALUE", text, ARRAYSIZE(text));
  if (n >= ARRAYSIZE(text)) return;
  ::VariantClear(value);
  V_VT(value) = VT_BSTR;
  V_BSTR(value) = ::SysAllocString(text);
}
#else
// Without the seam, both helpers do nothing, and every step takes its real call.
constexpr void InjectValue(VARIANT*, const wchar_t*) {}
constexpr bool Injected(const wchar_t*, const wchar_t* = nullptr) { return false; }
#endif

}  // namespace

CQueryHardInfo::~CQueryHardInfo() {
  m_pServices.Reset();
  m_pLocator.Reset();
  // Interfaces are released before CoUninitialize, which balances a CoInitializeEx that succeeded.
  if (m_bComStarted) ::CoUninitialize();
}

bool CQueryHardInfo::ConnectWmi() {
  // S_FALSE, given when COM is already started on this thread, also counts as success and is
  // balanced the same way.
  HRESULT hr = Injected(L"init") ? E_FAIL : ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return false;
  m_bComStarted = true;

  hr = Injected(L"security")
           ? E_FAIL
           : ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) {
    ::CoUninitialize();
    m_bComStarted = false;
    return false;
  }

  hr = Injected(L"locator")
           ? E_FAIL
           : ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(m_pLocator.Put()));
  // COM stays started here; the destructor ends it through m_bComStarted.
  if (FAILED(hr) || !m_pLocator) return false;

  const Bstr space = MakeBstr(L"ROOT\\CIMV2");
  // A BSTR that could not be allocated is handled like a failed connection.
  hr = (!space || Injected(L"connect"))
           ? E_FAIL
           : m_pLocator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                       m_pServices.Put());
  if (FAILED(hr) || !m_pServices) {
    m_pServices.Reset();
    m_pLocator.Reset();
    return false;
  }

  hr = ::CoSetProxyBlanket(m_pServices.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  // The injected failure is checked after the real call, so the blanket is set and then thrown
  // away.
  if (FAILED(hr) || Injected(L"blanket")) {
    m_pServices.Reset();
    m_pLocator.Reset();
    return false;
  }

  m_bConnected = true;
  return true;
}

std::wstring CQueryHardInfo::GetProcessorId() {
  return QueryFirst(L"SELECT * FROM Win32_Processor", L"ProcessorID");
}

std::wstring CQueryHardInfo::GetBiosSerial() {
  return QueryFirst(L"SELECT * FROM Win32_BIOS", L"SerialNumber");
}

// The property of the first instance the query yields.
std::wstring CQueryHardInfo::QueryFirst(const wchar_t* query, const wchar_t* property) {
  std::wstring result;
  // Without a connection, no COM call is made.
  if (!m_bConnected) return result;

  const Bstr language = MakeBstr(L"WQL");
  const Bstr text = MakeBstr(query);
  if (!language || !text) return result;

  ComPtr<IEnumWbemClassObject> enumerator;
  HRESULT hr = Injected(L"query", query)
                   ? E_FAIL
                   : m_pServices->ExecQuery(
                         language.get(), text.get(),
                         WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                         enumerator.Put());
  if (FAILED(hr) || !enumerator) return result;

  ComPtr<IWbemClassObject> object;
  ULONG returned = 0;
  if (Injected(L"next", query)) {
    hr = E_FAIL;
  } else if (Injected(L"none", query)) {
    hr = WBEM_S_FALSE;
  } else {
    hr = enumerator->Next(static_cast<LONG>(WBEM_INFINITE), 1, object.Put(), &returned);
  }
  // WBEM_S_FALSE with nothing returned means the query yielded no instance, which gives empty
  // text.
  if (FAILED(hr) || returned == 0 || !object) return result;

  VariantOwner value;
  hr = Injected(L"get", query) ? E_FAIL : object->Get(property, 0, value.Get(), nullptr, nullptr);
  // A failed Get, for example for a property the class lacks, leaves the result empty.
  if (SUCCEEDED(hr)) {
    if (Injected(L"null", query)) {
      ::VariantClear(value.Get());
      V_VT(value.Get()) = VT_NULL;
    }
    // Runs after the null injection, so a value named in CV_PROBE_VALUE takes its place when both
    // steps are listed.
    InjectValue(value.Get(), query);
    result = PropertyText(*value.Get());
  }
  return result;
}

}  // namespace cv
