// Manifest signatures through OpenSSL's libcrypto.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

#include "manifest/manifest_signature.h"
#include "manifest/openssl_owners_posix.h"

namespace cv {
namespace {

// The public key as libcrypto's key object; null when it is no P-256 point.
openssl::Pkey ImportKey(const ManifestPublicKey& key) {
  // Mutable arrays because the OSSL_PARAM constructors take non-const pointers; a size of 0 lets
  // libcrypto measure the group name itself.
  char group[] = "prime256v1";
  unsigned char point[kManifestPublicKeyBytes];
  std::copy(key.point.begin(), key.point.end(), point);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  // The EVP_PKEY_PUBLIC_KEY selection builds the key from the public point alone, without any
  // private part.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  openssl::Pkey pkey(raw);
  // The point must lie on the curve.
  openssl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return pkey;
}

}  // namespace

namespace detail {
// Imports the key and drops it at once; acceptance by ImportKey is the whole check.
bool IsP256PublicKey(const ManifestPublicKey& key) { return ImportKey(key) != nullptr; }

std::optional<std::array<unsigned char, 32>> Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  // Refused unless libcrypto reports success and wrote exactly 32 bytes.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}
}  // namespace detail

bool VerifyManifestSignature(const ManifestPublicKey& key, std::string_view fileBytes, std::string_view signatureBytes) {
  if (signatureBytes.size() != kManifestSignatureBytes) return false;
  const openssl::Pkey pkey = ImportKey(key);
  if (!pkey) return false;

  // libcrypto verifies the DER form: r||s becomes an ECDSA-Sig-Value.
  const auto* raw = reinterpret_cast<const unsigned char*>(signatureBytes.data());
  // Each half is a 32-byte big-endian integer: r from bytes 0..31, s from bytes 32..63.
  openssl::Bignum r(BN_bin2bn(raw, 32, nullptr));
  openssl::Bignum s(BN_bin2bn(raw + 32, 32, nullptr));
  openssl::EcdsaSig sig(ECDSA_SIG_new());
  // On success ECDSA_SIG_set0 takes r and s, hence the releases below; when it fails, the wrappers
  // still free them.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // owned by `sig` now
  s.release();
  unsigned char* derRaw = nullptr;
  // Given a null pointer, i2d_ECDSA_SIG allocates the DER buffer itself; `der` frees it.
  const int derLength = i2d_ECDSA_SIG(sig.get(), &derRaw);
  if (derLength <= 0) return false;
  const openssl::Bytes der(derRaw);

  openssl::MdCtx md(EVP_MD_CTX_new());
  // No digest is made beforehand: EVP_DigestVerify hashes fileBytes with SHA-256 itself.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
  // Only 1 means a good signature; 0 and negative error values both give false.
  return EVP_DigestVerify(md.get(), der.get(), static_cast<std::size_t>(derLength),
                          reinterpret_cast<const unsigned char*>(fileBytes.data()), fileBytes.size()) == 1;
}

}  // namespace cv
