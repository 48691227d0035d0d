#include "tools/cvmanifest/signing.h"

#include <system_error>

#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "tools/cvmanifest/game_paths.h"
#include "tools/cvmanifest/tool_files.h"
#include "tools/cvmanifest/usage.h"

namespace cv {

namespace fs = std::filesystem;

SigningKey::~SigningKey() = default;

bool WriteManifestSignatures(const SigningKey& key, const fs::path& dir, const std::string& updateBytes,
                             const std::string& setupBytes, std::wstring& error) {
  const std::string publicKey = key.PublicKeyBase64();
  std::string signatures[2];
  const std::string* bytes[2] = {&updateBytes, &setupBytes};
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> sig = key.Sign(*bytes[i]);
    // What players will check, checked here first.
    if (!sig || !VerifyManifestSignature(publicKey, *bytes[i], *sig)) {
      error = L"signing failed";
      return false;
    }
    signatures[i] = *sig;
  }
  return WriteFileAtomically(dir / fs::path(kUpdateSignatureName), signatures[0], error) &&
         WriteFileAtomically(dir / fs::path(kSetupSignatureName), signatures[1], error);
}

int SignManifests(const std::wstring& keyFile, const std::wstring& dir, IToolOutput& out) {
  if (keyFile.empty()) return UsageError(out, L"--key is missing");
  if (dir.empty()) return UsageError(out, L"--dir is missing");
  std::wstring error;
  const std::unique_ptr<SigningKey> key = LoadSigningKey(keyFile, error);
  if (!key) {
    out.Error(L"cvmanifest: " + error + L"; nothing written");
    return kToolRefused;
  }
  const fs::path folder = ToFsPath(dir);
  const std::optional<std::string> update = ReadWholeFile(folder / "update.txt");
  const std::optional<std::string> setup = ReadWholeFile(folder / "setup.txt");
  if (!update || !setup) {
    out.Error(L"cvmanifest: cannot read " + Quoted(DisplayName(folder / (update ? "setup.txt" : "update.txt"))) +
              L"; nothing written");
    return kToolRefused;
  }
  if (!WriteManifestSignatures(*key, folder, *update, *setup, error)) {
    out.Error(L"cvmanifest: " + error);
    return kToolRefused;
  }
  out.Line(L"wrote update.txt.sig and setup.txt.sig to " + DisplayName(folder) + L" for the public key " +
           AnsiToWide(key->PublicKeyBase64()));
  return kToolOk;
}

std::vector<std::wstring> SignatureProblems(const ManifestPublicKey& key, const fs::path& manifest) {
  std::vector<std::wstring> problems;
  const fs::path setup = manifest.parent_path() / "setup.txt";
  for (const fs::path& file : {manifest, setup}) {
    fs::path sigPath = file;
    sigPath += kSignatureSuffix;
    const std::wstring name = DisplayName(file.filename());
    const std::wstring sigName = DisplayName(sigPath.filename());
    const std::optional<std::string> bytes = ReadWholeFile(file);
    if (!bytes) {
      problems.push_back(L"signature: " + name + L" cannot be read beside the manifest, so its signature is not checked");
      continue;
    }
    std::error_code ec;
    if (!fs::exists(sigPath, ec)) {
      problems.push_back(L"signature: " + sigName + L" is missing");
      continue;
    }
    const std::optional<std::string> sig = ReadWholeFile(sigPath);
    if (!sig) {
      problems.push_back(L"signature: " + sigName + L" cannot be read");
    } else if (sig->size() != kManifestSignatureBytes) {
      problems.push_back(L"signature: " + sigName + L" is " + Decimal(sig->size()) + L" bytes, not " +
                         Decimal(kManifestSignatureBytes) + L" (raw r||s)");
    } else if (!VerifyManifestSignature(key, *bytes, *sig)) {
      problems.push_back(L"signature: " + sigName + L" is not a signature of " + name + L" by the given key");
    }
  }
  return problems;
}

}  // namespace cv
