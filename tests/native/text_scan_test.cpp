/*
 * Checks the text-scanning helpers on narrow and wide strings. Blanks and case folding follow
 * ASCII only, digest text must be 32 lowercase hex characters, and decimal parsing accepts plain
 * digits and never wraps.
 */
#include "platform/text_scan.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(TextScan, BlanksCaseAndDigestsFollowAsciiRulesOnly) {
  EXPECT_EQ(TrimBlanks(std::string_view(" \t 12 34\r\n")), "12 34");
  // Input made only of blanks trims to an empty string.
  EXPECT_EQ(TrimBlanks(std::wstring_view(L"\t\r\n")), L"");
  // A no-break space or a full-width blank is text, not a blank.
  EXPECT_EQ(TrimBlanks(std::wstring_view(L"\u00a0x\u3000")), L"\u00a0x\u3000");

  EXPECT_TRUE(EqualsNoCase(std::string_view("Content-LENGTH"), std::string_view("content-length")));
  // A prefix of the other string does not compare equal.
  EXPECT_FALSE(EqualsNoCase(std::string_view("content-length"), std::string_view("content-lengt")));
  // Only A to Z fold: "İ" and "ı" are not "i".
  EXPECT_FALSE(EqualsNoCase(std::wstring_view(L"SETT\u0130NGS"), std::wstring_view(L"settings")));
  EXPECT_TRUE(EqualsNoCase(std::wstring_view(L"[Settings]"), std::wstring_view(L"[SETTINGS]")));
  EXPECT_TRUE(StartsWithNoCase("HTTPS://host/", "https://"));
  EXPECT_FALSE(StartsWithNoCase("http", "https://"));
  EXPECT_TRUE(EndsWithNoCase(L"data.TMP", L".tmp"));
  EXPECT_FALSE(EndsWithNoCase(L"tmp", L".tmp"));

  EXPECT_TRUE(IsDigestText("0123456789abcdef0123456789abcdef"));
  // Uppercase hex is rejected here, while LowercaseDigest below accepts and folds it.
  EXPECT_FALSE(IsDigestText("0123456789ABCDEF0123456789abcdef"));
  // 31 characters, one short of the 32 required.
  EXPECT_FALSE(IsDigestText("0123456789abcdef0123456789abcde"));
  EXPECT_EQ(LowercaseDigest("0123456789ABCDEF0123456789abcdef"), "0123456789abcdef0123456789abcdef");
  // A non-hex 'g' makes the whole digest fail, not just that character.
  EXPECT_EQ(LowercaseDigest("0123456789abcdeg0123456789abcdef"), std::nullopt);
}

TEST(TextScan, DecimalsAreDigitsOnlyAndNeverWrap) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Leading zeros are accepted. One above UINT64_MAX gives nullopt rather than a wrapped value.
  // Blanks, signs, exponents and hex prefixes are rejected.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << c.text;
  // The second argument is an inclusive maximum: 1000 passes, 1001 does not.
  EXPECT_EQ(ParseDecimal(std::string_view("1000"), 1000), 1000u);
  EXPECT_EQ(ParseDecimal(std::string_view("1001"), 1000), std::nullopt);
  EXPECT_EQ(ParseDecimal(std::wstring_view(L"1234567890")), 1234567890u);
  EXPECT_EQ(ParseDecimal(std::wstring_view(L"\uff11")), std::nullopt);  // a full-width digit
}

}  // namespace
}  // namespace cv
