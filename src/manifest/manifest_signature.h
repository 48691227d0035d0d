// Signed manifests: a publisher who configures a public key has the pair of
// manifests accompanied by one signature file, and manifests whose signature
// does not verify are not read at all.
//
// Formats (the publisher's tool writes them, the program reads them):
//
// - Public key: base64 (standard alphabet "A-Z a-z 0-9 + /", "=" padding, one
//   line) of the 65-byte uncompressed NIST P-256 point: the byte 0x04, then X
//   and then Y, each 32 bytes big-endian. 88 characters of text.
// - Signature file: "update.txt.sig" beside "update.txt" (its address is the
//   update manifest's address followed by ".sig"), exactly 80 raw bytes:
//     bytes  0..7   the ASCII text "CVMSIG01"
//     bytes  8..15  the signing time: seconds since 1970-01-01 00:00 UTC,
//                   unsigned 64-bit big-endian, from 1 to 2^63 - 1
//     bytes 16..79  r then s of an ECDSA P-256 signature, 32 bytes each,
//                   big-endian
//   The signature is over SHA-256 of the 80-byte message
//     "CVMSIG01" || SHA-256(update.txt) || SHA-256(setup.txt) || time
//   (each manifest's exact bytes, line ends and all; the time as in the file).
//   One signature thus ties the two manifests together and to their time.
//   The file is binary: no base64, no line end, no DER. Any other length or
//   header is refused.
//
// Verification is done by the system's cryptography: CNG (bcrypt) on Windows,
// OpenSSL's libcrypto natively. All functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv {

// Bytes of an uncompressed P-256 point and of a raw r||s signature.
inline constexpr std::size_t kManifestPublicKeyBytes = 65;
inline constexpr std::size_t kManifestSignatureBytes = 64;

// Appended to the update manifest's name (and to its address) for the
// signature file of the pair.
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

// The signature file: header, time, r||s.
inline constexpr char kSignatureFileMagic[] = "CVMSIG01";  // 8 bytes without the NUL
inline constexpr std::size_t kSignatureFileHeaderBytes = 8;
inline constexpr std::size_t kSignatureFileBytes = kSignatureFileHeaderBytes + 8 + kManifestSignatureBytes;
// The largest signing time a file may carry.
inline constexpr std::uint64_t kLatestSigningTime = (std::uint64_t{1} << 63) - 1;

// A signature file taken apart (not yet verified).
struct ManifestSignatureFile {
  std::uint64_t signedAt = 0;  // seconds since 1970-01-01 UTC
  std::string signature;       // 64 bytes r||s
  bool operator==(const ManifestSignatureFile&) const = default;
};

// The parts of a signature file; nothing unless `bytes` is exactly 80 bytes,
// starts with "CVMSIG01" and carries a time from 1 to kLatestSigningTime.
std::optional<ManifestSignatureFile> ParseManifestSignatureFile(std::string_view bytes);

// The 80 bytes of a signature file (the inverse of the parser).
std::string ManifestSignatureFileBytes(const ManifestSignatureFile& file);

// The 80-byte message that the signature of a pair covers.
std::string SignedPairMessage(std::string_view updateBytes, std::string_view setupBytes, std::uint64_t signedAt);

// Verifies a signature file for the pair of manifests; its signing time, or
// nothing when the file is malformed or its signature is not one of exactly
// these two manifests and this time by `key`.
std::optional<std::uint64_t> VerifyManifestPair(const ManifestPublicKey& key, std::string_view updateBytes,
                                                std::string_view setupBytes, std::string_view signatureFile);

namespace detail {
// Whether the system's cryptography accepts the point as a P-256 public key
// (one implementation per platform).
bool IsP256PublicKey(const ManifestPublicKey& key);
// SHA-256 of the bytes; nothing when the system's cryptography fails.
std::optional<std::array<unsigned char, 32>> Sha256(std::string_view bytes);
}  // namespace detail

}  // namespace cv
