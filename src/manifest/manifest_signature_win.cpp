// Manifest signatures through CNG (bcrypt), available from Windows 7 on.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "manifest/manifest_signature.h"
#include "platform/win_handle.h"

namespace cv {
namespace {

// A P-256 coordinate and a SHA-256 digest are both 32 bytes.
constexpr std::size_t kCoordinateBytes = 32;
constexpr std::size_t kSha256Bytes = 32;

// NTSTATUS values from 0 up are success or information; negative ones are errors.
inline bool Ok(NTSTATUS s) { return s >= 0; }

// Release functions for the UniqueHandle owners below, which take a null handle as none.
inline void CloseAlgorithm(BCRYPT_ALG_HANDLE h) { ::BCryptCloseAlgorithmProvider(h, 0); }
inline void DestroyKey(BCRYPT_KEY_HANDLE h) { ::BCryptDestroyKey(h); }
inline void DestroyHash(BCRYPT_HASH_HANDLE h) { ::BCryptDestroyHash(h); }

using UniqueAlgorithm = UniqueHandle<NullInvalid<BCRYPT_ALG_HANDLE, CloseAlgorithm>>;
using UniqueKey = UniqueHandle<NullInvalid<BCRYPT_KEY_HANDLE, DestroyKey>>;
using UniqueHash = UniqueHandle<NullInvalid<BCRYPT_HASH_HANDLE, DestroyHash>>;

UniqueAlgorithm OpenAlgorithm(LPCWSTR id) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!Ok(::BCryptOpenAlgorithmProvider(&h, id, nullptr, 0))) return UniqueAlgorithm();
  return UniqueAlgorithm(h);
}

// The point as a CNG public key; empty when CNG does not take it.
UniqueKey ImportKey(BCRYPT_ALG_HANDLE ecdsa, const ManifestPublicKey& key) {
  // BCRYPT_ECCKEY_BLOB header, then X, then Y.
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinateBytes);
  BCRYPT_ECCKEY_BLOB header{};
  // The P-256 public magic together with cbKey 32 tells CNG the curve and the coordinate length.
  header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  header.cbKey = static_cast<ULONG>(kCoordinateBytes);
  std::memcpy(blob.data(), &header, sizeof header);
  // Skips the leading 0x04: the blob holds X then Y without it, so with the 8-byte header the blob
  // is 8 + 64 = 72 bytes.
  std::memcpy(blob.data() + sizeof header, key.point.data() + 1, 2 * kCoordinateBytes);
  BCRYPT_KEY_HANDLE h = nullptr;
  if (!Ok(::BCryptImportKeyPair(ecdsa, nullptr, BCRYPT_ECCPUBLIC_BLOB, &h, blob.data(),
                                static_cast<ULONG>(blob.size()), 0))) {
    return UniqueKey();
  }
  return UniqueKey(h);
}

bool HashSha256(std::string_view bytes, unsigned char (&digest)[kSha256Bytes]) {
  const UniqueAlgorithm sha = OpenAlgorithm(BCRYPT_SHA256_ALGORITHM);
  if (!sha) return false;
  // The hash object's memory is ours (Windows 7 wants it given).
  DWORD objectLength = 0;
  ULONG got = 0;
  if (!Ok(::BCryptGetProperty(sha.Get(), BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                              sizeof objectLength, &got, 0))) {
    return false;
  }
  // Sized from BCRYPT_OBJECT_LENGTH and declared before `hash`, so this memory outlives the hash
  // handle that works in it.
  std::vector<unsigned char> object(objectLength);
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (!Ok(::BCryptCreateHash(sha.Get(), &raw, object.data(), objectLength, nullptr, 0, 0))) return false;
  const UniqueHash hash(raw);
  // BCryptHashData takes at most 4 GiB at once; manifests are far smaller,
  // but feed it in pieces all the same.
  constexpr std::size_t kPiece = 1u << 30;
  // Example: 2.5 GiB goes in as 1 GiB, 1 GiB, then 0.5 GiB. Empty input feeds nothing, and the
  // finish still gives SHA-256 of no bytes.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at));
    if (!Ok(::BCryptHashData(hash.Get(), p, static_cast<ULONG>(n), 0))) return false;
  }
  // Writes the 32-byte digest into the caller's array; false when CNG fails.
  return Ok(::BCryptFinishHash(hash.Get(), digest, kSha256Bytes, 0));
}

}  // namespace

namespace detail {
bool IsP256PublicKey(const ManifestPublicKey& key) {
  const UniqueAlgorithm ecdsa = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  // Opens a fresh provider on each call and frees the key at once; only whether CNG accepts the
  // point counts.
  return ecdsa && ImportKey(ecdsa.Get(), key);
}

std::optional<std::array<unsigned char, 32>> Sha256(std::string_view bytes) {
  unsigned char digest[kSha256Bytes];
  if (!HashSha256(bytes, digest)) return std::nullopt;
  std::array<unsigned char, 32> out{};
  std::memcpy(out.data(), digest, out.size());
  return out;
}
}  // namespace detail

bool VerifyManifestSignature(const ManifestPublicKey& key, std::string_view fileBytes, std::string_view signatureBytes) {
  // Checked first, so a signature of the wrong length costs no hashing and no key import.
  if (signatureBytes.size() != kManifestSignatureBytes) return false;
  unsigned char digest[kSha256Bytes];
  // CNG verifies a precomputed digest, so the bytes are hashed here first, unlike the libcrypto
  // path, where the verify call hashes them itself.
  if (!HashSha256(fileBytes, digest)) return false;
  const UniqueAlgorithm ecdsa = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!ecdsa) return false;
  const UniqueKey k = ImportKey(ecdsa.Get(), key);
  if (!k) return false;
  unsigned char signature[kManifestSignatureBytes];
  // Copied into a mutable buffer because BCryptVerifySignature takes non-const pointers. CNG takes
  // r||s as it stands, with no DER step.
  std::memcpy(signature, signatureBytes.data(), kManifestSignatureBytes);
  // 0 (STATUS_SUCCESS) for a good signature; STATUS_INVALID_SIGNATURE otherwise.
  return ::BCryptVerifySignature(k.Get(), nullptr, digest, kSha256Bytes, signature, kManifestSignatureBytes, 0) == 0;
}

}  // namespace cv
