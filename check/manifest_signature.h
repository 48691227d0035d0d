// Signed manifests: a publisher who configures a public key has every
// manifest accompanied by a signature file, and a manifest whose signature
// does not verify is not read at all.
//
// Formats (the publisher's tool writes them, the program reads them):
//
// - Public key: base64 (standard alphabet "A-Z a-z 0-9 + /", "=" padding, one
//   line) of the 65-byte uncompressed NIST P-256 point: the byte 0x04, then X
//   and then Y, each 32 bytes big-endian. 88 characters of text.
// - Signature file: "<manifest>.sig" beside the manifest (for "update.txt" it
//   is "update.txt.sig"), holding exactly 64 raw bytes: r then s of an ECDSA
//   P-256 signature, each 32 bytes big-endian, over the SHA-256 of the
//   manifest's exact bytes (line ends and all). The file is binary, not text:
//   no base64, no line end, no DER. Anything but 64 bytes is refused.
//
// Verification is done by the system's cryptography: CNG (bcrypt) on Windows,
// OpenSSL's libcrypto natively. All functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Bytes of an uncompressed P-256 point and of a raw r||s signature.
inline constexpr std::size_t kManifestPublicKeyBytes = 65;
inline constexpr std::size_t kManifestSignatureBytes = 64;

// Appended to a manifest's name (and to its address) for its signature.
inline constexpr char kSignatureSuffix[] = ".sig";

// A publisher's public key that has passed ParseManifestPublicKey.
struct ManifestPublicKey {
  std::array<unsigned char, kManifestPublicKeyBytes> point{};  // 0x04 || X || Y
};

// The key of its base64 text (blanks at the ends are trimmed); nothing when
// the text is not strict base64, is not 65 bytes, does not start with 0x04,
// or the system's cryptography refuses the point (libcrypto refuses a point
// off the curve; Wine's CNG was found to import one, and then no signature
// verifies with it). `problem`, when given, receives the reason in words for
// a configuration error message.
std::optional<ManifestPublicKey> ParseManifestPublicKey(std::string_view base64, std::wstring* problem = nullptr);

// True only when `signatureBytes` is the 64-byte r||s signature of
// `fileBytes` by `key`. Any other length, a wrong signature, or a failure of
// the cryptography gives false.
bool VerifyManifestSignature(const ManifestPublicKey& key, std::string_view fileBytes, std::string_view signatureBytes);

// The same for a key given as base64 text; false when the key is malformed.
bool VerifyManifestSignature(std::string_view publicKeyBase64, std::string_view fileBytes,
                             std::string_view signatureBytes);

namespace detail {
// Whether the system's cryptography accepts the point as a P-256 public key
// (one implementation per platform).
bool IsP256PublicKey(const ManifestPublicKey& key);
}  // namespace detail

}  // namespace cv
