// Text of the console program: encoding of its output and property values.
#include <windows.h>

#include <oleauto.h>

#include <string>

#include <gtest/gtest.h>

#include "probe/console_text.h"
#include "probe/property_text.h"

namespace cv {
namespace {

// Checks that EncodeForCodePage turns wide text into the bytes of a given code page, with '?' for
// what that page cannot show, and that PropertyText turns a VARIANT into text, empty when there is
// none. Table cases carry a name that is streamed into each failed expectation, and the Variant
// wrapper owns each VARIANT so that VariantClear frees its string or array.
struct EncodeCase {
  const char* name;
  std::wstring text;
  unsigned codePage;
  std::string bytes;
};

TEST(ProbeEncoding, EncodesInTheCodePageAndReplacesWhatItCannotShow) {
  const EncodeCase cases[] = {
      {"empty", L"", 936, ""},
      {"ascii", L"178BFBFF00B00F21-S1", 936, "178BFBFF00B00F21-S1"},
      {"chinese in 936", L"序列号-1", 936, "\xD0\xF2\xC1\xD0\xBA\xC5-1"},
      {"thai in 936", L"A\u0E01-B", 936, "A?-B"},
      {"latin in 1252", L"A\u00E9-B", 1252, "A\xE9-B"},
      {"chinese in 1252", L"A序-B", 1252, "A?-B"},
      {"no best fit in ascii", L"A\u00E9-B", 20127, "A?-B"},
      {"utf-8", L"序-\u00E9", CP_UTF8, "\xE5\xBA\x8F-\xC3\xA9"},
      {"unknown code page", L"A\u00E9\U0001F600-B", 12345, "A?" "?-B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeForCodePage(c.text, c.codePage), c.bytes) << c.name;
  }
}

TEST(ProbeEncoding, TextAfterASurrogatePairSurvives) {
  // How many '?' a pair becomes is the system's business; the rest must stay.
  for (unsigned cp : {936u, 1252u}) {
    const std::string out = EncodeForCodePage(L"P1-\U0001F600S1", cp);
    ASSERT_GE(out.size(), 6u) << cp;
    EXPECT_EQ(out.substr(0, 3), "P1-") << cp;
    EXPECT_EQ(out.substr(out.size() - 2), "S1") << cp;
    // Every byte between "P1-" and "S1" is '?', and the size check makes that at least one byte.
    EXPECT_EQ(out.find_first_not_of('?', 3), out.size() - 2) << cp;
  }
}

class Variant {
 public:
  Variant() { ::VariantInit(&v); }
  ~Variant() { ::VariantClear(&v); }
  // Copies are refused because two copies would clear the same BSTR or array twice.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT v;
};

TEST(ProbePropertyText, EmptyNullStringsAndNumbers) {
  Variant empty;
  EXPECT_EQ(PropertyText(empty.v), L"");

  Variant null;
  V_VT(&null.v) = VT_NULL;
  EXPECT_EQ(PropertyText(null.v), L"");

  Variant nullString;
  V_VT(&nullString.v) = VT_BSTR;
  V_BSTR(&nullString.v) = nullptr;
  EXPECT_EQ(PropertyText(nullString.v), L"");

  Variant text;
  V_VT(&text.v) = VT_BSTR;
  V_BSTR(&text.v) = ::SysAllocString(L"序列号 S1");
  EXPECT_EQ(PropertyText(text.v), L"序列号 S1");

  Variant number;
  V_VT(&number.v) = VT_I4;
  V_I4(&number.v) = 4711;
  EXPECT_EQ(PropertyText(number.v), L"4711");

  Variant list;  // cannot be taken as text
  V_VT(&list.v) = VT_ARRAY | VT_BSTR;
  // Destroying the wrapper frees this array through VariantClear.
  V_ARRAY(&list.v) = ::SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(V_ARRAY(&list.v), nullptr);
  EXPECT_EQ(PropertyText(list.v), L"");
}

}  // namespace
}  // namespace cv
