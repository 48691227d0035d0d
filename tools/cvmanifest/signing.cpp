/*
 * Signs the pair of manifests and checks such signatures. SignManifests loads the key and both
 * manifests and passes them to WriteManifestSignature. That function first refuses entries without
 * a digest, then picks a time with NextSigningTime and signs the message built by
 * SignedPairMessage. It checks the result with the program's own verifier, and only then writes
 * update.txt.sig atomically and removes any setup.txt.sig. CheckSignature goes the other way for
 * verify: it reads the manifest, the setup.txt beside it and the signature file, and reports
 * either the first thing that fails or the verified time.
 */
#include "tools/cvmanifest/signing.h"

#include <chrono>
#include <system_error>

#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "tools/cvmanifest/game_paths.h"
#include "tools/cvmanifest/tool_files.h"
#include "tools/cvmanifest/usage.h"

namespace cv {

namespace fs = std::filesystem;

SigningKey::~SigningKey() = default;

// A clock set before 1970 gives 0 instead of turning the negative count into a huge unsigned
// value.
std::uint64_t ClockSeconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::uint64_t NextSigningTime(const fs::path& dir, std::uint64_t now) {
  // Time 0 is raised to 1. Example: now 1000 with an existing update.txt.sig signed at 1200 gives
  // 1201, while one signed at 900 gives 1000. A missing or unparseable file there is ignored.
  std::uint64_t time = now < 1 ? 1 : now;
  if (const std::optional<std::string> bytes = ReadWholeFile(dir / fs::path(kUpdateSignatureName))) {
    if (const std::optional<ManifestSignatureFile> earlier = ParseManifestSignatureFile(*bytes)) {
      if (earlier->signedAt >= time) time = earlier->signedAt + 1;
    }
  }
  // The cap is applied after the bump, so the result never exceeds kLatestSigningTime, even when
  // the earlier signature already sits at it.
  return time > kLatestSigningTime ? kLatestSigningTime : time;
}

std::optional<std::uint64_t> WriteManifestSignature(const SigningKey& key, const fs::path& dir,
                                                    const std::string& updateBytes, const std::string& setupBytes,
                                                    std::uint64_t now, std::wstring& error) {
  // The downloader refuses a signed pair with such a line as a whole.
  if (const std::vector<std::string> bad = EntryLinesWithoutDigest(updateBytes); !bad.empty()) {
    // This check runs before any time is chosen or any file is touched; the message counts every
    // such line but quotes only the first.
    error = L"update.txt has " + Decimal(bad.size()) + (bad.size() == 1 ? L" line" : L" lines") +
            L" without a digest of 32 lowercase hexadecimal digits after the comma (the first: " +
            Quoted(AnsiToWide(bad.front())) + L"), and the downloader refuses a signed pair with one";
    return std::nullopt;
  }
  ManifestSignatureFile file;
  file.signedAt = NextSigningTime(dir, now);
  // An empty message skips Sign and leaves sig empty, which the check below turns into "signing
  // failed".
  const std::string message = SignedPairMessage(updateBytes, setupBytes, file.signedAt);
  const std::optional<std::string> sig = message.empty() ? std::nullopt : key.Sign(message);
  const std::string bytes = sig ? ManifestSignatureFileBytes(ManifestSignatureFile{file.signedAt, *sig}) : "";
  // What players will check, checked here first.
  const std::optional<ManifestPublicKey> publicKey = ParseManifestPublicKey(key.PublicKeyBase64());
  // The signature is accepted only if the verifier, given the key's own public text, returns
  // exactly the chosen time. A failed Sign, an unparseable public key or any other time all leave
  // the folder untouched.
  if (!sig || !publicKey || VerifyManifestPair(*publicKey, updateBytes, setupBytes, bytes) != file.signedAt) {
    error = L"signing failed";
    return std::nullopt;
  }
  // The file is written only after verification, and on a failed write the previous update.txt.sig
  // stays in place.
  if (!WriteFileAtomically(dir / fs::path(kUpdateSignatureName), bytes, error)) return std::nullopt;
  std::error_code ec;
  // The earlier-format file is removed only once the new one is in place; its removal error is
  // ignored, so a leftover file does not fail the signing.
  fs::remove(dir / fs::path(kSetupSignatureName), ec);
  return file.signedAt;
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
    // When update.txt was read, the unreadable one is setup.txt; otherwise update.txt is named,
    // also when both fail.
    out.Error(L"cvmanifest: cannot read " + Quoted(DisplayName(folder / (update ? "setup.txt" : "update.txt"))) +
              L"; nothing written");
    return kToolRefused;
  }
  // One clock reading serves both the signing and the note below, so signedAt > now shows that
  // NextSigningTime had to move past an earlier signature.
  const std::uint64_t now = ClockSeconds();
  const std::optional<std::uint64_t> signedAt = WriteManifestSignature(*key, folder, *update, *setup, now, error);
  if (!signedAt) {
    out.Error(L"cvmanifest: " + error + L"; nothing written");
    return kToolRefused;
  }
  if (*signedAt > now) {
    out.Error(L"note: the clock says " + SigningTimeText(now) + L", earlier than the signature already in " +
              DisplayName(folder) + L"; signed one second after that one");
  }
  out.Line(L"wrote update.txt.sig to " + DisplayName(folder) + L", signed " + SigningTimeText(*signedAt) +
           L" (" + Decimal(*signedAt) + L"), for the public key " + AnsiToWide(key->PublicKeyBase64()));
  return kToolOk;
}

std::wstring SigningTimeText(std::uint64_t seconds) {
  // Days since 1970-01-01 to a date of the proleptic Gregorian calendar.
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  // The month mapping counts mp from March (mp 0 is month 3), so mp 10 and 11 are January and
  // February and belong to the next year. Worked example: seconds 0 give doe 135080, yoe 369, doy
  // 306, mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970, which prints as "1970-01-01 00:00:00
  // UTC".
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const auto two = [](std::uint64_t v) { return (v < 10 ? L"0" : L"") + Decimal(v); };
  return Decimal(year) + L"-" + two(month) + L"-" + two(day) + L" " + two(rest / 3600) + L":" +
         two(rest / 60 % 60) + L":" + two(rest % 60) + L" UTC";
}

SignatureCheck CheckSignature(const ManifestPublicKey& key, const fs::path& manifest) {
  SignatureCheck check;
  // The signature path is the manifest's own path with the suffix appended, while setup.txt is
  // always taken from the manifest's folder.
  fs::path sigPath = manifest;
  sigPath += kSignatureSuffix;
  const std::wstring sigName = DisplayName(sigPath.filename());
  const std::wstring updateName = DisplayName(manifest.filename());
  const std::optional<std::string> update = ReadWholeFile(manifest);
  const std::optional<std::string> setup = ReadWholeFile(manifest.parent_path() / "setup.txt");
  if (!update || !setup) {
    check.problems.push_back(L"signature: " + (update ? std::wstring(L"setup.txt") : updateName) +
                             L" cannot be read beside the manifest, so the signature is not checked");
    return check;
  }
  std::error_code ec;
  // An error while testing for the file also reports it as missing. From here on at most one
  // problem is added: the first check that fails.
  if (!fs::exists(sigPath, ec)) {
    check.problems.push_back(L"signature: " + sigName + L" is missing");
    return check;
  }
  const std::optional<std::string> sig = ReadWholeFile(sigPath);
  if (!sig) {
    check.problems.push_back(L"signature: " + sigName + L" cannot be read");
  } else if (sig->size() != kSignatureFileBytes) {
    check.problems.push_back(L"signature: " + sigName + L" is " + Decimal(sig->size()) + L" bytes, not " +
                             Decimal(kSignatureFileBytes) +
                             (sig->size() == kManifestSignatureBytes ? L" (a signature of the earlier format; sign again)"
                                                                     : L""));
  } else if (!ParseManifestSignatureFile(*sig)) {
    check.problems.push_back(L"signature: " + sigName + L" is not a signature file (no \"" +
                             AnsiToWide(std::string(kSignatureFileMagic, kSignatureFileHeaderBytes)) +
                             L"\" header, or no signing time)");
  } else if (const std::optional<std::uint64_t> at = VerifyManifestPair(key, *update, *setup, *sig)) {
    check.signedAt = at;
  } else {
    check.problems.push_back(L"signature: " + sigName + L" is not a signature of " + updateName +
                             L" and setup.txt by the given key");
  }
  return check;
}

}  // namespace cv
