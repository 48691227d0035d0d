/*
 * Turns a publisher's base64 public key into a checked P-256 point, refusing with a reason in
 * words, and verifies with a key given as text by parsing it first and passing it to the overload
 * that takes a parsed key.
 */
#include "check/manifest_signature.h"

#include <algorithm>

#include "platform/text_encoding.h"

namespace cv {

std::optional<ManifestPublicKey> ParseManifestPublicKey(std::string_view base64, std::wstring* problem) {
  // The reason is written only when the caller passed somewhere to put it; every refusal returns
  // nothing.
  auto refuse = [&](const wchar_t* why) -> std::optional<ManifestPublicKey> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  const std::optional<std::string> bytes = Base64Decode(base64);
  if (!bytes) return refuse(L"the public key is not base64 text");
  // Checked before the length so an empty key gets its own message.
  if (bytes->empty()) return refuse(L"the public key is empty");
  if (bytes->size() != kManifestPublicKeyBytes) {
    return refuse(L"the public key is not 65 bytes (an uncompressed P-256 point)");
  }
  if (static_cast<unsigned char>((*bytes)[0]) != 0x04) {
    return refuse(L"the public key does not start with 0x04 (an uncompressed point)");
  }
  ManifestPublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.point.begin());
  if (!detail::IsP256PublicKey(key)) return refuse(L"the public key is not a point of the P-256 curve");
  // Cleared on success so a reused string does not keep an earlier reason.
  if (problem != nullptr) problem->clear();
  return key;
}

bool VerifyManifestSignature(std::string_view publicKeyBase64, std::string_view fileBytes,
                             std::string_view signatureBytes) {
  const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(publicKeyBase64);
  // A malformed key gives false just as a wrong signature does, with no reason reported.
  return key && VerifyManifestSignature(*key, fileBytes, signatureBytes);
}

}  // namespace cv
