/*
 * Turns a VARIANT into text. A BSTR is copied with its stored length, empty and null values give
 * empty text, and any other type is converted into a temporary VARIANT that is always cleared
 * afterwards.
 */
#include <windows.h>

#include <oleauto.h>

#include "probe/property_text.h"

namespace cv {

std::wstring PropertyText(const VARIANT& value) {
  if (V_VT(&value) == VT_BSTR) {
    const BSTR s = V_BSTR(&value);
    return s ? std::wstring(s, ::SysStringLen(s)) : std::wstring();
  }
  if (V_VT(&value) == VT_EMPTY || V_VT(&value) == VT_NULL) return {};

  VARIANT text;
  ::VariantInit(&text);
  std::wstring result;
  if (SUCCEEDED(::VariantChangeType(&text, const_cast<VARIANT*>(&value), 0, VT_BSTR)) &&
      V_VT(&text) == VT_BSTR && V_BSTR(&text)) {
    result.assign(V_BSTR(&text), ::SysStringLen(V_BSTR(&text)));
  }
  ::VariantClear(&text);
  return result;
}

}  // namespace cv
