#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../signature_test_vector.h"
#include "check/manifest_signature.h"
#include "platform/text_encoding.h"

namespace cv {
namespace {

using namespace std::string_literals;

TEST(Base64, EncodesAndDecodesTheStandardForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf"s, "+/+/"},
      {"\0\0\0\0"s, "AAAAAA=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), std::optional<std::string>(bytes)) << text;
  }
}

TEST(Base64, DecodesStrictly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  Zm9v\r\n", "foo"},  // blanks at the ends are trimmed
      {"\tZg==\n", "f"},
      {" \r\n", ""},
      {"Zm 9v", std::nullopt},      // a blank inside
      {"Zm9", std::nullopt},        // not a multiple of four
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Z===", std::nullopt},       // one character cannot make a byte
      {"====", std::nullopt},
      {"Zg==Zm9v", std::nullopt},   // padding before the end
      {"Zm=v", std::nullopt},
      {"Zh==", std::nullopt},       // padding bits that are not zero
      {"Zm9=", std::nullopt},
      {"Zm-_", std::nullopt},       // the URL alphabet is another one
      {"Zm9v\xc3\xa9", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(Base64Decode(text), bytes) << '"' << text << '"';
  }
  EXPECT_EQ(Base64Decode("Zm9v\0"s), std::nullopt);
}

std::string Flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(ManifestSignature, PublicKeyIsParsedOrRefusedWithAReason) {
  const std::string point = *Base64Decode(cvtest::kVectorPublicKey);
  struct Case {
    const char* name;
    std::string text;
    const wchar_t* problem;  // part of the reason; nullptr: accepted
  };
  const Case cases[] = {
      {"the key", cvtest::kVectorPublicKey, nullptr},
      {"with a line end", cvtest::kVectorPublicKey + "\r\n"s, nullptr},
      {"empty", "", L"empty"},
      {"not base64", "not a key!", L"not base64"},
      {"X and Y without 0x04", Base64Encode(point.substr(1)), L"not 65 bytes"},
      {"compressed form", Base64Encode("\x02"s + point.substr(1, 32)), L"not 65 bytes"},
      {"hybrid form tag", Base64Encode("\x06"s + point.substr(1)), L"0x04"},
      {"off the curve", Base64Encode(Flipped(point, 64)), L"not a point of the P-256 curve"},
      {"all zero", Base64Encode("\x04"s + std::string(64, '\0')), L"not a point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring problem = L"earlier";
    const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(c.text, &problem);
    if (c.problem == nullptr) {
      ASSERT_TRUE(key.has_value()) << WideToUtf8(problem);
      EXPECT_TRUE(problem.empty());
      EXPECT_EQ(std::string(key->point.begin(), key->point.end()), point);
    } else {
      EXPECT_FALSE(key.has_value());
      EXPECT_NE(problem.find(c.problem), std::wstring::npos) << WideToUtf8(problem);
    }
  }
}

TEST(ManifestSignature, AcceptsOnlyTheExactSignatureOfTheExactBytes) {
  const std::string message(cvtest::kVectorMessage);
  const std::string sig(cvtest::kVectorSignature);
  struct Case {
    const char* name;
    const char* key;
    std::string message;
    std::string signature;
    bool accepted;
  };
  const Case cases[] = {
      {"made by openssl", cvtest::kVectorPublicKey, message, sig, true},
      {"a flipped byte in the message", cvtest::kVectorPublicKey, Flipped(message, 30), sig, false},
      {"LF in place of CR LF", cvtest::kVectorPublicKey, "1\nhttp://localhost/game/\nSetup.exe,900150983cd24fb0d6963f7d28e17f72\n", sig, false},
      {"a byte more", cvtest::kVectorPublicKey, message + "\n", sig, false},
      {"a flipped byte in r", cvtest::kVectorPublicKey, message, Flipped(sig, 3), false},
      {"a flipped byte in s", cvtest::kVectorPublicKey, message, Flipped(sig, 63), false},
      {"r and s swapped", cvtest::kVectorPublicKey, message, sig.substr(32) + sig.substr(0, 32), false},
      {"one byte short", cvtest::kVectorPublicKey, message, sig.substr(0, 63), false},
      {"a byte too many", cvtest::kVectorPublicKey, message, sig + "\n", false},
      {"as base64 text", cvtest::kVectorPublicKey, message, Base64Encode(sig), false},
      {"zero r and s", cvtest::kVectorPublicKey, message, std::string(64, '\0'), false},
      {"empty", cvtest::kVectorPublicKey, message, "", false},
      {"another key", cvtest::kOtherPublicKey, message, sig, false},
      {"a malformed key", "AAAA", message, sig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyManifestSignature(c.key, c.message, c.signature), c.accepted);
  }
}

}  // namespace
}  // namespace cv
