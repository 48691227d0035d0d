// The signature file of a manifest pair: a strict reader and its writer.
// No cryptography here, so that the fuzz target can take it alone.
#include <cstring>

#include "manifest/manifest_signature.h"

namespace cv {

std::optional<ManifestSignatureFile> ParseManifestSignatureFile(std::string_view bytes) {
  if (bytes.size() != kSignatureFileBytes) return std::nullopt;
  if (bytes.substr(0, kSignatureFileHeaderBytes) != std::string_view(kSignatureFileMagic, kSignatureFileHeaderBytes)) {
    return std::nullopt;
  }
  std::uint64_t time = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    time = (time << 8) | static_cast<unsigned char>(bytes[kSignatureFileHeaderBytes + i]);
  }
  if (time == 0 || time > kLatestSigningTime) return std::nullopt;
  ManifestSignatureFile file;
  file.signedAt = time;
  file.signature.assign(bytes.substr(kSignatureFileHeaderBytes + 8));
  return file;
}

std::string ManifestSignatureFileBytes(const ManifestSignatureFile& file) {
  std::string bytes(kSignatureFileMagic, kSignatureFileHeaderBytes);
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((file.signedAt >> shift) & 0xFF));
  bytes += file.signature;
  return bytes;
}

}  // namespace cv
