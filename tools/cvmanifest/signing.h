// cvmanifest's signatures: the publisher's key pair (keygen), the signature
// files beside the manifests (sign, make --sign-key), and their check
// (verify --pubkey).
//
// The private key is a PEM file (PKCS#8 "PRIVATE KEY" as keygen writes it, or
// the "EC PRIVATE KEY" of `openssl ecparam -name prime256v1 -genkey`) of an
// ECDSA P-256 key. The formats of the public key text and of the ".sig" files
// are those of check/manifest_signature.h: base64 of the uncompressed point,
// and 64 raw bytes r||s over SHA-256 of the manifest's exact bytes.
//
// Making keys and signing needs OpenSSL, which only the native build has; the
// Windows build refuses them and checks signatures with the system's CNG.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/manifest_signature.h"
#include "tools/cvmanifest/tool_output.h"

namespace cv {

// Names of the signature files beside the manifests.
inline constexpr wchar_t kUpdateSignatureName[] = L"update.txt.sig";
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

// Signs the two manifests' bytes and writes "update.txt.sig" and
// "setup.txt.sig" into `dir`, each atomically. Every signature is checked
// with the program's own verifier before either is written. False, with
// `error` set, when anything fails: a failed signing writes nothing; a failed
// write of "setup.txt.sig" leaves the new "update.txt.sig" in place.
bool WriteManifestSignatures(const SigningKey& key, const std::filesystem::path& dir, const std::string& updateBytes,
                             const std::string& setupBytes, std::wstring& error);

// cvmanifest sign: signs "update.txt" and "setup.txt" in `dir`.
int SignManifests(const std::wstring& keyFile, const std::wstring& dir, IToolOutput& out);

// The problems of the signatures of `manifest` and of the "setup.txt" beside
// it under `key`, one line each ("signature: ..."); empty when both verify.
std::vector<std::wstring> SignatureProblems(const ManifestPublicKey& key, const std::filesystem::path& manifest);

}  // namespace cv
