#include <gtest/gtest.h>

#include <optional>
#include <cstdint>
#include <string>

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

std::string WithTime(std::string file, std::uint64_t time) {
  for (int i = 0; i < 8; ++i) file[8 + i] = static_cast<char>((time >> (56 - 8 * i)) & 0xFF);
  return file;
}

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
  const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(cvtest::kPairPublicKey);
  const std::optional<ManifestPublicKey> other = ParseManifestPublicKey(cvtest::kVectorPublicKey);
  ASSERT_TRUE(key && other);
  const std::string update(cvtest::kPairUpdate);
  const std::string setup(cvtest::kPairSetup);
  const std::string file(cvtest::kPairSignatureFile);
  struct Case {
    const char* name;
    const ManifestPublicKey* key;
    std::string update, setup, file;
    bool accepted;
  };
  const Case cases[] = {
      {"made by openssl", &*key, update, setup, file, true},
      {"update.txt changed", &*key, Flipped(update, 30), setup, file, false},
      {"setup.txt changed", &*key, update, "Corvella Setup.exe\r\n", file, false},
      {"the two swapped", &*key, setup, update, file, false},
      {"both in one", &*key, update + setup, "", file, false},
      {"a later time", &*key, update, setup, WithTime(file, cvtest::kPairTime + 1), false},
      {"an earlier time", &*key, update, setup, WithTime(file, cvtest::kPairTime - 1), false},
      {"a flipped byte in s", &*key, update, setup, Flipped(file, 79), false},
      {"malformed file", &*key, update, setup, file.substr(0, 79), false},
      {"another key", &*other, update, setup, file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> at = VerifyManifestPair(*c.key, c.update, c.setup, c.file);
    EXPECT_EQ(at.has_value(), c.accepted);
    if (at) EXPECT_EQ(*at, cvtest::kPairTime);
  }
  // The message is the documented one.
  const std::string message = SignedPairMessage(update, setup, cvtest::kPairTime);
  ASSERT_EQ(message.size(), 80u);
  EXPECT_EQ(message.substr(0, 8), "CVMSIG01");
  EXPECT_EQ(message.substr(72), file.substr(8, 8));
  EXPECT_TRUE(VerifyManifestSignature(*key, message, file.substr(16)));
}

}  // namespace
}  // namespace cv
