// The CNG verifier against signatures made once with the openssl command
// line: the same cases the native verifier is tested with.
#include "manifest/manifest_signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <memory>
#include <string>

#include "../manifest_signature_cases.h"
#include "../signature_test_vector.h"
#include "platform/text_encoding.h"

namespace cv {
namespace {

using namespace std::string_literals;

using cvtest::Flipped;

TEST(ManifestSignatureCng, AcceptsTheOpensslSignatureAndNothingElse) { cvtest::CheckSignatureCases(); }

// The signature file of a pair, made by the openssl command line: CNG takes
// it for exactly its pair and time.
TEST(ManifestSignatureCng, VerifiesTheOpensslSignatureFileOfAPair) { cvtest::CheckPairCases(); }

// Wine's CNG imports a point off the curve; such a key verifies nothing all the same.
TEST(ManifestSignatureCng, KeyOffTheCurveVerifiesNothing) {
  const std::string point = Base64Decode(cvtest::kVectorPublicKey).value_or(std::string());
  ASSERT_EQ(point.size(), kManifestPublicKeyBytes);
  const std::string offCurve = Base64Encode(Flipped(point, kManifestPublicKeyBytes - 1));
  EXPECT_FALSE(VerifyManifestSignature(offCurve, cvtest::kVectorMessage, cvtest::kVectorSignature));
}

struct CloseAlgorithm {
  void operator()(void* h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct DestroyKey {
  void operator()(void* h) const { BCryptDestroyKey(h); }
};
struct DestroyHash {
  void operator()(void* h) const { BCryptDestroyHash(h); }
};

// The refusal of a flipped byte is CNG's verdict on the signature, not a
// failure to import the key or to hash.
TEST(ManifestSignatureCng, FlippedSignatureIsInvalidSignatureStatus) {
  BCRYPT_ALG_HANDLE h = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0), 0);
  const std::unique_ptr<void, CloseAlgorithm> ecdsa(h);
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0), 0);
  const std::unique_ptr<void, CloseAlgorithm> sha(h);

  const std::string point = *Base64Decode(cvtest::kVectorPublicKey);
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB), '\0');
  const BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  blob += point.substr(1);
  BCRYPT_KEY_HANDLE k = nullptr;
  ASSERT_EQ(BCryptImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &k,
                                reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0),
            0);
  const std::unique_ptr<void, DestroyKey> key(k);

  unsigned char object[1024];
  DWORD objectLength = 0;
  ULONG got = 0;
  ASSERT_EQ(BCryptGetProperty(sha.get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                              sizeof objectLength, &got, 0),
            0);
  ASSERT_LE(objectLength, sizeof object);
  BCRYPT_HASH_HANDLE hh = nullptr;
  ASSERT_EQ(BCryptCreateHash(sha.get(), &hh, object, objectLength, nullptr, 0, 0), 0);
  const std::unique_ptr<void, DestroyHash> hash(hh);
  std::string message(cvtest::kVectorMessage);
  unsigned char digest[32];
  ASSERT_EQ(BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(message.data()), static_cast<ULONG>(message.size()), 0),
            0);
  ASSERT_EQ(BCryptFinishHash(hash.get(), digest, sizeof digest, 0), 0);

  std::string good(cvtest::kVectorSignature);
  std::string bad = Flipped(good, 10);
  EXPECT_EQ(BCryptVerifySignature(key.get(), nullptr, digest, sizeof digest, reinterpret_cast<PUCHAR>(good.data()),
                                  64, 0),
            0);
  EXPECT_EQ(static_cast<unsigned long>(BCryptVerifySignature(key.get(), nullptr, digest, sizeof digest,
                                                             reinterpret_cast<PUCHAR>(bad.data()), 64, 0)),
            0xC000A000ul);  // STATUS_INVALID_SIGNATURE
}

}  // namespace
}  // namespace cv
