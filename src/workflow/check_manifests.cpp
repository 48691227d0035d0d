#include "workflow/check_manifests.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "workflow/services.h"
#include "download/manifest_fetch.h"
#include "manifest/manifest.h"
#include "manifest/manifest_signature.h"
#include "platform/fs.h"
#include "platform/stop_token.h"
#include "platform/text_encoding.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

// The registry value, beside the folder value, that holds the newest signing
// time this program accepted for the configured `reg_key`.
std::wstring SigningTimeValueName(const Configuration& config) { return config.regValueName + L"_signed"; }

// The newest signing time accepted so far; 0 when none is recorded or the
// value is damaged (anything but 1 to 19 decimal digits of a valid time).
std::uint64_t AcceptedSigningTime(ISystemServices& sys, const Configuration& config) {
  const std::optional<std::wstring> text = sys.ReadSavedFolder(SigningTimeValueName(config));
  if (!text || text->size() > 19) return 0;
  return ParseDecimal(*text, kLatestSigningTime).value_or(0);
}

// How far beyond the player's clock a signing time is believed: a set
// signed by a clock that runs ahead (or one set to 2099) is accepted, but
// the rollback guard remembers at most this much past the local time, so
// that the publisher's next set, signed by a right clock, is not refused
// for long.
constexpr std::uint64_t kSigningTimeAhead = 24 * 60 * 60;

// The latest signing time the rollback guard holds at the local time `now`.
std::uint64_t LatestGuardedTime(std::uint64_t now) {
  return now > kLatestSigningTime - kSigningTimeAhead ? kLatestSigningTime : now + kSigningTimeAhead;
}

// With a publisher's key configured: fetches "<update address>.sig" and
// checks it against the exact bytes of both manifests, and its signing time
// against the newest one accepted before for this `reg_key` (an older one is
// a replay; the same one is a check again). A newer time is remembered, but
// never more than the local time plus a day. False when the key is
// malformed, a line of the update manifest gives no usable digest (the pair
// is refused as a whole), the signature file is missing, malformed or wrong,
// or the time is older.
bool ManifestsSigned(ISystemServices& sys, const StopToken& stop, const RetryWait& wait, const Configuration& config,
                     const std::wstring& updatePath, std::string_view updateBytes, std::string_view setupBytes) {
  const std::optional<ManifestPublicKey> key = ParseManifestPublicKey(WideToUtf8(config.publicKey));
  if (!key) return false;
  if (!EntryLinesWithoutDigest(updateBytes).empty()) return false;
  stop.Check();
  const std::wstring suffix(kSignatureSuffix, kSignatureSuffix + sizeof kSignatureSuffix - 1);
  const std::wstring sigPath = updatePath + suffix;
  if (!sys.FetchToFile(config.updateUrl + suffix, sigPath, wait)) return false;
  const std::optional<std::string> signature = ReadFileHead(sigPath, kSignatureFileBytes + 1);
  sys.RemoveFile(sigPath);
  if (!signature) return false;
  const std::optional<std::uint64_t> signedAt = VerifyManifestPair(*key, updateBytes, setupBytes, *signature);
  if (!signedAt) return false;
  // A value beyond the local time plus a day (kept by a clock that was set
  // ahead, or before this bound) counts as that bound, and is lowered to it.
  const std::uint64_t latest = LatestGuardedTime(sys.UnixTime());
  const std::uint64_t stored = AcceptedSigningTime(sys, config);
  const std::uint64_t accepted = std::min(stored, latest);
  if (*signedAt < accepted) return false;
  const std::uint64_t remembered = std::min(*signedAt, latest);
  if (remembered != stored) sys.WriteSavedFolder(SigningTimeValueName(config), std::to_wstring(remembered));
  return true;
}

}  // namespace

std::variant<ManifestBytes, CheckEnd> FetchVerifiedManifests(ISystemServices& sys, const StopToken& stop,
                                                              const Configuration& config, const std::wstring& dir) {
  const std::wstring updatePath = dir + L"update.txt";
  const std::wstring setupPath = dir + L"setup.txt";
  // The wait before another try of a fetch, ended by the program's stop.
  const RetryWait wait = [&sys, &stop](std::uint32_t ms) { return !sys.SleepUnlessStopped(ms, stop); };
  // A fetch that failed because its wait was cut short by a stop ends the
  // check as stopped, not as a failed fetch.
  stop.Check();
  if (!sys.FetchToFile(config.updateUrl, updatePath, wait)) {
    stop.Check();
    return CheckEnd::ManifestFetch;
  }
  stop.Check();
  if (!sys.FetchToFile(config.setupUrl, setupPath, wait)) {
    stop.Check();
    return CheckEnd::ManifestFetch;
  }
  std::optional<std::string> setupBytes = ReadFileHead(setupPath, kManifestMaxBytes);
  if (!setupBytes) return CheckEnd::SetupUnreadable;
  sys.RemoveFile(setupPath);
  // An update manifest that cannot be read is maintenance (unless it must be
  // verified, and then it fails as unverified).
  std::optional<std::string> updateBytes = ReadFileHead(updatePath, kManifestMaxBytes);
  if (!config.publicKey.empty() &&
      (!updateBytes || !ManifestsSigned(sys, stop, wait, config, updatePath, *updateBytes, *setupBytes))) {
    sys.RemoveFile(updatePath);
    return CheckEnd::Unsigned;
  }
  if (!updateBytes) return CheckEnd::Maintenance;
  return ManifestBytes{std::move(*updateBytes), std::move(*setupBytes)};
}

}  // namespace cv
