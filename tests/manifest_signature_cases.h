// Signature cases that every verifier must decide alike (libcrypto in the
// native build, CNG in the Windows one), over the fixed vectors made with
// the openssl command line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest_signature.h"
#include "platform/text_encoding.h"
#include "signature_test_vector.h"

namespace cvtest {

inline std::string Flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// A signature file with another signing time.
inline std::string WithTime(std::string file, std::uint64_t time) {
  for (int i = 0; i < 8; ++i) file[8 + i] = static_cast<char>((time >> (56 - 8 * i)) & 0xFF);
  return file;
}

// A bare signature: accepted for exactly its bytes and key.
inline void CheckSignatureCases() {
  using namespace std::string_literals;
  const std::string message(kVectorMessage);
  const std::string sig(kVectorSignature);
  struct Case {
    const char* name;
    const char* key;
    std::string message;
    std::string signature;
    bool accepted;
  };
  const Case cases[] = {
      {"made by openssl", kVectorPublicKey, message, sig, true},
      {"a flipped byte in the message", kVectorPublicKey, Flipped(message, 30), sig, false},
      {"LF in place of CR LF", kVectorPublicKey, "1\nhttp://localhost/game/\nSetup.exe,900150983cd24fb0d6963f7d28e17f72\n", sig, false},
      {"a byte more", kVectorPublicKey, message + "\n", sig, false},
      {"a flipped byte in r", kVectorPublicKey, message, Flipped(sig, 3), false},
      {"a flipped byte in s", kVectorPublicKey, message, Flipped(sig, 63), false},
      {"r and s swapped", kVectorPublicKey, message, sig.substr(32) + sig.substr(0, 32), false},
      {"one byte short", kVectorPublicKey, message, sig.substr(0, 63), false},
      {"a byte too many", kVectorPublicKey, message, sig + "\n", false},
      {"as base64 text", kVectorPublicKey, message, cv::Base64Encode(sig), false},
      {"zero r and s", kVectorPublicKey, message, std::string(64, '\0'), false},
      {"empty", kVectorPublicKey, message, "", false},
      {"another key", kOtherPublicKey, message, sig, false},
      {"a malformed key", "AAAA", message, sig, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cv::VerifyManifestSignature(c.key, c.message, c.signature), c.accepted);
  }
}

// The signature file of a manifest pair: accepted for exactly its pair, time
// and key; any other update.txt, setup.txt (a mixed pair), time or key is
// refused.
inline void CheckPairCases() {
  const std::string update(kPairUpdate);
  const std::string setup(kPairSetup);
  const std::string file(kPairSignatureFile);
  struct Case {
    const char* name;
    const char* key;
    std::string update, setup, file;
    bool accepted;
  };
  const Case cases[] = {
      {"made by openssl", kPairPublicKey, update, setup, file, true},
      {"update.txt changed", kPairPublicKey, Flipped(update, 30), setup, file, false},
      {"setup.txt changed", kPairPublicKey, update, "Corvella Setup.exe\r\n", file, false},
      {"the two swapped", kPairPublicKey, setup, update, file, false},
      {"both in one", kPairPublicKey, update + setup, "", file, false},
      {"a later time", kPairPublicKey, update, setup, WithTime(file, kPairTime + 1), false},
      {"an earlier time", kPairPublicKey, update, setup, WithTime(file, kPairTime - 1), false},
      {"a flipped byte in s", kPairPublicKey, update, setup, Flipped(file, 79), false},
      {"malformed file", kPairPublicKey, update, setup, file.substr(0, 79), false},
      {"another key", kVectorPublicKey, update, setup, file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<cv::ManifestPublicKey> key = cv::ParseManifestPublicKey(c.key);
    ASSERT_TRUE(key.has_value());
    const std::optional<std::uint64_t> at = cv::VerifyManifestPair(*key, c.update, c.setup, c.file);
    EXPECT_EQ(at.has_value(), c.accepted);
    if (at) EXPECT_EQ(*at, kPairTime);
  }
}

}  // namespace cvtest
