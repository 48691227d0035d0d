// Keys and signatures through OpenSSL's libcrypto.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>

#include "manifest/openssl_owners_posix.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "tools/cvmanifest/game_paths.h"
#include "tools/cvmanifest/signing.h"
#include "tools/cvmanifest/usage.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// Only EC keys whose group name is P-256, under either of its two names, pass; any failed query
// refuses the key.
bool IsP256(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "EC") != 1) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &length) != 1) return false;
  const std::string name(group, length);
  return name == "prime256v1" || name == "P-256";
}

// The uncompressed point of the key's public half, base64.
std::string PublicKeyText(EVP_PKEY* pkey) {
  // The result must be exactly kManifestPublicKeyBytes long and start with 0x04, the uncompressed
  // marker. A compressed point or any other length gives the empty string, which callers treat as
  // failure.
  unsigned char point[kManifestPublicKeyBytes + 1] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1 ||
      length != kManifestPublicKeyBytes || point[0] != 0x04) {
    return std::string();
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(point), length));
}

class OpenSslKey final : public SigningKey {
 public:
  // The public text is computed once at load; PublicKeyBase64 only returns it.
  OpenSslKey(openssl::Pkey pkey, std::string publicKey) : m_pkey(std::move(pkey)), m_publicKey(std::move(publicKey)) {}

  std::optional<std::string> Sign(std::string_view bytes) const override {
    openssl::MdCtx md(EVP_MD_CTX_new());
    // ECDSA over SHA-256 of the message. The first EVP_DigestSign, given no buffer, only reports
    // the largest DER length. The second writes the signature and sets derLength to its actual,
    // possibly shorter, length, and that length is what gets parsed.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, m_pkey.get()) != 1) return std::nullopt;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t derLength = 0;
    if (EVP_DigestSign(md.get(), nullptr, &derLength, data, bytes.size()) != 1) return std::nullopt;
    std::string der(derLength, '\0');
    auto* derData = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_DigestSign(md.get(), derData, &derLength, data, bytes.size()) != 1) return std::nullopt;
    // libcrypto signs in DER; the signature file holds r||s.
    const unsigned char* p = derData;
    // d2i_ECDSA_SIG advances the pointer it is given, so p is a copy and der stays untouched.
    openssl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
    if (!sig) return std::nullopt;
    std::string raw(kManifestSignatureBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    // r and s are each left-padded with zeros to 32 bytes. A value that does not fit fails the
    // signing rather than being cut.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32) {
      return std::nullopt;
    }
    return raw;
  }

  std::string PublicKeyBase64() const override { return m_publicKey; }

 private:
  openssl::Pkey m_pkey;
  std::string m_publicKey;
};

}  // namespace

bool SigningAvailable() { return true; }

std::unique_ptr<SigningKey> LoadSigningKey(const std::wstring& keyFile, std::wstring& error) {
  const fs::path path = ToFsPath(keyFile);
  std::error_code ec;
  // Only a regular file is opened, so a folder or a missing path both give the same read error.
  openssl::Bio bio(fs::is_regular_file(path, ec) ? BIO_new_file(path.c_str(), "rb") : nullptr);
  if (!bio) {
    error = L"cannot read the key file " + Quoted(DisplayName(path));
    return nullptr;
  }
  // Any file that does not parse as a PEM private key, or that holds a key of another type or
  // curve, gets this one message.
  openssl::Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey || !IsP256(pkey.get())) {
    error = L"the key file " + Quoted(DisplayName(path)) + L" holds no ECDSA P-256 private key in PEM form";
    return nullptr;
  }
  // The public point in uncompressed form, whatever form the file asked for.
  EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  // The conversion format is set first so that PublicKeyText sees the uncompressed point. Its
  // return value is not checked because PublicKeyText refuses any other encoding anyway.
  std::string publicKey = PublicKeyText(pkey.get());
  if (publicKey.empty()) {
    error = L"cannot take the public key of " + Quoted(DisplayName(path));
    return nullptr;
  }
  return std::make_unique<OpenSslKey>(std::move(pkey), std::move(publicKey));
}

int GenerateKeyFile(const std::wstring& keyFile, IToolOutput& out) {
  if (keyFile.empty()) return UsageError(out, L"--out is missing");
  const fs::path path = ToFsPath(keyFile);

  // The key and its PEM are built in memory first, so nothing reaches the disk unless both the PEM
  // and the public text exist.
  openssl::Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  openssl::Bio pem(BIO_new(BIO_s_mem()));
  if (!pkey || !pem || PEM_write_bio_PrivateKey(pem.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    out.Error(L"cvmanifest: making the key pair failed; nothing written");
    return kToolRefused;
  }
  const std::string publicKey = PublicKeyText(pkey.get());
  char* pemData = nullptr;
  const long pemLength = BIO_get_mem_data(pem.get(), &pemData);
  if (publicKey.empty() || pemLength <= 0) {
    out.Error(L"cvmanifest: making the key pair failed; nothing written");
    return kToolRefused;
  }

  // A new file only, readable and writable by its owner alone from the start.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // Because of O_EXCL, an existing file makes open fail with EEXIST instead of being replaced, and
  // that case gets its own message.
  if (fd < 0) {
    const int err = errno;
    out.Error(L"cvmanifest: " +
              (err == EEXIST ? Quoted(DisplayName(path)) + L" exists already; it is never replaced"
                             : L"cannot create " + Quoted(DisplayName(path)) + L": " + AnsiToWide(std::strerror(err))) +
              L"; nothing written");
    return kToolRefused;
  }
  // The umask can only remove bits from the mode given to open, so fchmod sets owner read and
  // write explicitly.
  bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;  // whatever the umask left
  for (long at = 0; written && at < pemLength;) {
    // A short write continues from where it stopped and EINTR retries; a return of 0 counts as
    // failure so the loop cannot spin forever.
    const ssize_t n = ::write(fd, pemData + at, static_cast<std::size_t>(pemLength - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else at += n;
  }
  // Failures of fsync and close also count, and any failure unlinks the new file so no partial key
  // is left behind.
  if (written && ::fsync(fd) != 0) written = false;
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(path.c_str());
    out.Error(L"cvmanifest: cannot write " + Quoted(DisplayName(path)) + L"; nothing written");
    return kToolRefused;
  }
  // The notice goes to standard error so that standard output carries only the public key line.
  out.Error(L"wrote the private key to " + DisplayName(path) +
            L" (keep it to yourself); the public key for config.ini (pubkey=) follows");
  out.Line(AnsiToWide(publicKey));
  return kToolOk;
}

}  // namespace cv
