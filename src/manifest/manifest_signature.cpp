/*
 * Builds the 80-byte message that one signature covers for a manifest pair and checks signatures
 * through the platform's detail functions and VerifyManifestSignature. ParseManifestPublicKey
 * turns base64 text into a ManifestPublicKey only after its length, leading byte and curve checks
 * pass. VerifyManifestPair takes the signature file apart, rebuilds the message from the SHA-256
 * of both manifests and the file's own time, and verifies that, so a change to either manifest or
 * to the time makes the pair fail.
 */
#include "manifest/manifest_signature.h"

#include <algorithm>

#include "platform/text_encoding.h"

namespace cv {

std::optional<ManifestPublicKey> ParseManifestPublicKey(std::string_view base64, std::wstring* problem) {
  // Every refusal goes through here, so `problem` receives a reason only when the caller passed
  // one.
  auto refuse = [&](const wchar_t* why) -> std::optional<ManifestPublicKey> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  const std::optional<std::string> bytes = Base64Decode(base64);
  if (!bytes) return refuse(L"the public key is not base64 text");
  // Checked before the length so that an empty setting gets its own message rather than the
  // 65-byte one.
  if (bytes->empty()) return refuse(L"the public key is empty");
  if (bytes->size() != kManifestPublicKeyBytes) {
    return refuse(L"the public key is not 65 bytes (an uncompressed P-256 point)");
  }
  if (static_cast<unsigned char>((*bytes)[0]) != 0x04) {
    return refuse(L"the public key does not start with 0x04 (an uncompressed point)");
  }
  ManifestPublicKey key;
  // Exactly 65 bytes, since the size was checked above.
  std::copy(bytes->begin(), bytes->end(), key.point.begin());
  if (!detail::IsP256PublicKey(key)) return refuse(L"the public key is not a point of the P-256 curve");
  if (problem != nullptr) problem->clear();
  return key;
}

bool VerifyManifestSignature(std::string_view publicKeyBase64, std::string_view fileBytes,
                             std::string_view signatureBytes) {
  // No `problem` here: a malformed key just gives false.
  const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(publicKeyBase64);
  return key && VerifyManifestSignature(*key, fileBytes, signatureBytes);
}

std::string SignedPairMessage(std::string_view updateBytes, std::string_view setupBytes, std::uint64_t signedAt) {
  const auto update = detail::Sha256(updateBytes);
  const auto setup = detail::Sha256(setupBytes);
  // An empty message stands for a hashing failure; VerifyManifestPair refuses it.
  if (!update || !setup) return std::string();
  std::string message(kSignatureFileMagic, kSignatureFileHeaderBytes);
  message.append(reinterpret_cast<const char*>(update->data()), update->size());
  message.append(reinterpret_cast<const char*>(setup->data()), setup->size());
  // Big-endian, as in the signature file: a time of 258 (0x0102) ends the message in six zero
  // bytes, then 01 02. In all 8 + 32 + 32 + 8 = 80 bytes.
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((signedAt >> shift) & 0xFF));
  return message;
}

std::optional<std::uint64_t> VerifyManifestPair(const ManifestPublicKey& key, std::string_view updateBytes,
                                                std::string_view setupBytes, std::string_view signatureFile) {
  const std::optional<ManifestSignatureFile> file = ParseManifestSignatureFile(signatureFile);
  if (!file) return std::nullopt;
  const std::string message = SignedPairMessage(updateBytes, setupBytes, file->signedAt);
  // The signature is checked over this rebuilt message, so it holds only for these exact manifest
  // bytes and this time.
  if (message.empty() || !VerifyManifestSignature(key, message, file->signature)) return std::nullopt;
  return file->signedAt;
}

}  // namespace cv
