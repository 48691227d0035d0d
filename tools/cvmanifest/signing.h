// cvmanifest's signatures: the publisher's key pair (keygen), the signature
// file beside the manifests (sign, make --sign-key), and its check
// (verify --pubkey).
//
// The private key is a PEM file (PKCS#8 "PRIVATE KEY" as keygen writes it, or
// the "EC PRIVATE KEY" of `openssl ecparam -name prime256v1 -genkey`) of an
// ECDSA P-256 key. The formats of the public key text and of the signature
// file "update.txt.sig" are those of manifest/manifest_signature.h: base64 of the
// uncompressed point, and one file of 80 bytes ("CVMSIG01", the signing time,
// r||s) that signs both manifests and the time together.
//
// Making keys and signing needs OpenSSL, which only the native build has; the
// Windows build refuses them and checks signatures with the system's CNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_signature.h"
#include "tools/cvmanifest/tool_output.h"

namespace cv {

// The signature file of the pair, beside "update.txt".
inline constexpr wchar_t kUpdateSignatureName[] = L"update.txt.sig";
// The second file of the earlier format (one signature per manifest); no
// longer read, removed when the pair is signed.
inline constexpr wchar_t kSetupSignatureName[] = L"setup.txt.sig";

// A loaded private key.
class SigningKey {
 public:
  virtual ~SigningKey();
  // The 64-byte r||s signature of `bytes`; nothing when the signing fails.
  virtual std::optional<std::string> Sign(std::string_view bytes) const = 0;
  // The public key as one line of base64 (the text players' config.ini takes).
  virtual std::string PublicKeyBase64() const = 0;
};

// Whether this build can make keys and sign.
bool SigningAvailable();

// Loads a private key file; nothing, with `error` set, when it cannot be
// read, is no ECDSA P-256 private key, or this build cannot sign.
std::unique_ptr<SigningKey> LoadSigningKey(const std::wstring& keyFile, std::wstring& error);

// cvmanifest keygen: a fresh key pair; the private key is written as PEM to
// `keyFile` (a new file, readable only by its owner; an existing file is never
// replaced), the public key is printed as one base64 line on standard output.
int GenerateKeyFile(const std::wstring& keyFile, IToolOutput& out);

// The signing time for a signature file to be written into `dir` at the time
// `now` (seconds since 1970 UTC): `now`, but always after the time of the
// signature file already there (readable in the format, whoever signed it),
// so that a publisher's clock that runs late never signs a pair older than
// the one players may have accepted.
std::uint64_t NextSigningTime(const std::filesystem::path& dir, std::uint64_t now);

// The clock's time in seconds since 1970 UTC.
std::uint64_t ClockSeconds();

// Signs the pair of manifests' bytes with the time NextSigningTime(dir, now)
// and writes "update.txt.sig" into `dir` atomically; an earlier-format
// "setup.txt.sig" there is removed. The signature is checked with the
// program's own verifier before it is written. The time used, or nothing
// with `error` set when signing or writing fails, or when a line of the
// update manifest gives no usable digest (which would make the downloader
// refuse the pair); nothing is then written.
std::optional<std::uint64_t> WriteManifestSignature(const SigningKey& key, const std::filesystem::path& dir,
                                                    const std::string& updateBytes, const std::string& setupBytes,
                                                    std::uint64_t now, std::wstring& error);

// cvmanifest sign: signs "update.txt" and "setup.txt" in `dir` with the
// clock's time (see NextSigningTime).
int SignManifests(const std::wstring& keyFile, const std::wstring& dir, IToolOutput& out);

// The signing time as text: "2026-12-13 02:16:14 UTC".
std::wstring SigningTimeText(std::uint64_t seconds);

// The check of the signature file beside `manifest` (covering it and the
// "setup.txt" beside it) under `key`: its problems, one line each
// ("signature: ..."), and its signing time when it verifies.
struct SignatureCheck {
  std::vector<std::wstring> problems;
  std::optional<std::uint64_t> signedAt;
};
SignatureCheck CheckSignature(const ManifestPublicKey& key, const std::filesystem::path& manifest);

}  // namespace cv
