#include <gtest/gtest.h>

#include <optional>
#include <cstdint>
#include <string>

#include "../manifest_signature_cases.h"
#include "../signature_test_vector.h"
#include "manifest/manifest_signature.h"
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

using cvtest::Flipped;
using cvtest::WithTime;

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

TEST(ManifestSignature, AcceptsOnlyTheExactSignatureOfTheExactBytes) { cvtest::CheckSignatureCases(); }

// The signature file of a pair: exactly 80 bytes, "CVMSIG01", a time from 1
// to 2^63 - 1 (big-endian), r||s; writing the parts back gives the same bytes.
TEST(ManifestSignatureFile, ParsesOnlyTheExactForm) {
  const std::string good(cvtest::kPairSignatureFile);
  const std::optional<ManifestSignatureFile> parsed = ParseManifestSignatureFile(good);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->signedAt, cvtest::kPairTime);
  EXPECT_EQ(parsed->signature, good.substr(16));
  EXPECT_EQ(ManifestSignatureFileBytes(*parsed), good);

  const std::pair<const char*, std::string> malformed[] = {
      {"empty", ""},
      {"one byte short", good.substr(0, 79)},
      {"a byte more", good + "\n"},
      {"CR LF after it", good + "\r\n"},
      {"the earlier 64-byte form", good.substr(16)},
      {"as base64 text", Base64Encode(good)},
      {"another version", "CVMSIG02" + good.substr(8)},
      {"header in lower case", "cvmsig01" + good.substr(8)},
      {"time 0", WithTime(good, 0)},
      {"time with the top bit", WithTime(good, std::uint64_t{1} << 63)},
      {"time all ones", WithTime(good, ~std::uint64_t{0})},
  };
  for (const auto& [name, bytes] : malformed) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ParseManifestSignatureFile(bytes).has_value());
  }
  for (std::uint64_t time : {std::uint64_t{1}, std::uint64_t{0x0102030405060708}, kLatestSigningTime}) {
    const std::optional<ManifestSignatureFile> p = ParseManifestSignatureFile(WithTime(good, time));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->signedAt, time);
  }
}

// A signature made by the openssl command line over the documented message
// verifies for exactly its pair and time: any other update.txt, setup.txt
// (a mixed pair), time or key is refused.
TEST(ManifestSignatureFile, VerifiesTheExactPairAndTime) {
  cvtest::CheckPairCases();
  // The message is the documented one.
  const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(cvtest::kPairPublicKey);
  ASSERT_TRUE(key.has_value());
  const std::string file(cvtest::kPairSignatureFile);
  const std::string message = SignedPairMessage(cvtest::kPairUpdate, cvtest::kPairSetup, cvtest::kPairTime);
  ASSERT_EQ(message.size(), 80u);
  EXPECT_EQ(message.substr(0, 8), "CVMSIG01");
  EXPECT_EQ(message.substr(72), file.substr(8, 8));
  EXPECT_TRUE(VerifyManifestSignature(*key, message, file.substr(16)));
}

}  // namespace
}  // namespace cv
