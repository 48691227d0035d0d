// The Windows build has no OpenSSL: it checks signatures (with CNG, through
// the program's verifier) but makes no keys and signs nothing.
#include "tools/cvmanifest/signing.h"

namespace cv {

namespace {
constexpr wchar_t kNotHere[] = L"not available in this build (it needs OpenSSL; use the Linux build of cvmanifest)";
}  // namespace

bool SigningAvailable() { return false; }

std::unique_ptr<SigningKey> LoadSigningKey(const std::wstring&, std::wstring& error) {
  error = std::wstring(L"signing is ") + kNotHere;
  return nullptr;
}

int GenerateKeyFile(const std::wstring&, IToolOutput& out) {
  out.Error(std::wstring(L"cvmanifest: keygen is ") + kNotHere);
  return kToolRefused;
}

}  // namespace cv
