// Runs under Wine in a Chinese locale, where the thread's ANSI code page is 936.
#include "platform/text_encoding.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "manifest/manifest.h"
#include "hash/md5.h"

namespace cv {
namespace {


TEST(CodepageTest, ThreadCodePageIs936) {
  // The other cases assume the locale the harness sets up.
  CPINFOEXW info{};
  ASSERT_TRUE(GetCPInfoExW(CP_THREAD_ACP, 0, &info));
  EXPECT_EQ(info.CodePage, 936u);
}

TEST(CodepageTest, GbkRoundTrip) {
  struct Case {
    std::string ansi;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"Setup.exe", L"Setup.exe"},
      {"\xd6\xd0\xce\xc4", L"中文"},
      {"\xd6\xd0\xce\xc4\\\xcd\xbc.png", L"中文\\图.png"},
      {"\xb0\xb2\xd7\xb0.exe", L"安装.exe"},
      {"\x95\x5c.txt", L"\u661e.txt"},  // trail byte 0x5C
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(AnsiToWide(c.ansi) == c.wide) << c.ansi;
    // The empty pair must round-trip to an empty string rather than to no value, and the 0x5C
    // trail byte is also the backslash byte, so a byte-wise split on separators would cut that
    // character in two.
    EXPECT_EQ(WideToAnsi(c.wide), std::optional<std::string>(c.ansi)) << c.ansi;
  }
}

// Each input must yield no value rather than a lossy conversion: a character outside the BMP, one
// GBK lacks, and a lone high surrogate.
TEST(CodepageTest, CharactersOutsideGbkCannotBeExpressed) {
  EXPECT_FALSE(WideToAnsi(L"a\U0001F600").has_value());
  EXPECT_FALSE(WideToAnsi(L"\u0151").has_value());  // no best-fit "o"
  EXPECT_FALSE(WideToAnsi(L"\uD55C").has_value());  // Hangul
  EXPECT_FALSE(WideToAnsi(std::wstring(1, static_cast<wchar_t>(0xD800))).has_value());
}

// Backslashes become slashes and each name part is percent-encoded in code page 936 bytes; the
// emoji name, which GBK cannot express, comes out as its UTF-8 bytes instead.
TEST(CodepageTest, DownloadUrlUsesTheThreadCodePage) {
  EXPECT_TRUE(EntryDownloadUrl("http://h/", L"中文\\\u661e.png") ==
              L"http://h/%D6%D0%CE%C4/%95%5C.png");
  EXPECT_TRUE(EntryDownloadUrl("http://h/", L"\U0001F600.png") == L"http://h/%F0%9F%98%80.png");
}

TEST(CodepageTest, Md5FileOpensAChineseFileName) {
  wchar_t tmp[MAX_PATH + 1] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  const std::wstring dir = std::wstring(tmp) + L"cv_codepage_中文\\";
  // The result is not checked, so a folder that already exists is simply reused.
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring path = dir + L"图\u661e.bin";

  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite("abc", 1, 3, f);
  std::fclose(f);

  Md5Context ctx;
  unsigned char digest[16] = {};
  const int rc = Md5File(path, ctx, digest);
  char text[33];
  DigestToHex(digest, text);
  // Cleanup runs before the checks so that a failed expectation still leaves no files behind.
  DeleteFileW(path.c_str());
  RemoveDirectoryW(dir.c_str());

  EXPECT_EQ(rc, 0);
  // The MD5 of the three bytes "abc" written above.
  EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");

  // A name that GBK cannot express is opened too: paths stay wide throughout.
  const std::wstring emoji = std::wstring(tmp) + L"cv_\U0001F600.bin";
  f = _wfopen(emoji.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  unsigned char digest2[16] = {};
  EXPECT_EQ(Md5File(emoji, ctx, digest2), 0);
  DigestToHex(digest2, text);
  DeleteFileW(emoji.c_str());
  // The MD5 of an empty file.
  EXPECT_STREQ(text, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace cv
