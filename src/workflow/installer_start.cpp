/*
 * Decides whether the installer the check listed may run. It holds the file through the system
 * services, hashes its bytes with MD5 through that same hold, and compares the hex text with the
 * listed digest. Only on a match does it start the file, which is still held.
 */
#include "workflow/installer_start.h"

#include <optional>
#include <string>
#include <vector>

#include "workflow/services.h"
#include "hash/md5.h"
#include "platform/text_scan.h"

namespace cv {

namespace {

constexpr std::size_t kReadPiece = 1024 * 1024;

// The digest text of everything the held file holds; nothing when a read fails.
std::optional<std::string> HeldFileDigest(IHeldFile& file) {
  // One buffer of kReadPiece bytes is reused for every read; a 3 MiB file takes three full reads
  // and then a fourth that returns 0.
  std::vector<unsigned char> buffer(kReadPiece);
  Md5Context ctx;
  Md5Init(ctx);
  for (;;) {
    const std::optional<std::size_t> got = file.Read(buffer.data(), buffer.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    Md5Update(ctx, buffer.data(), *got);
  }
  return Md5FinalHex(ctx);
}

}  // namespace

InstallerStart StartVerifiedInstaller(ISystemServices& sys, const CheckResult& check) {
  // An empty path, or a digest that is not digest text, is refused before any file is touched.
  if (check.installerPath.empty() || !IsDigestText(check.installerDigest)) return InstallerStart::NotListed;
  const FileHold hold = sys.HoldFile(check.installerPath);
  if (!hold.file) return hold.fault == FileFault::InUse ? InstallerStart::InUse : InstallerStart::NotListed;
  // A failed read yields nullopt, which never equals the listed digest, so it also ends as
  // NotListed.
  if (HeldFileDigest(*hold.file) != check.installerDigest) return InstallerStart::NotListed;
  return hold.file->StartProgram(check.installerCommand) ? InstallerStart::Started : InstallerStart::Failed;
}

}  // namespace cv
