/*
 * Holds writes back from a volume's last bytes: ReserveGuard spends a budget without asking the
 * system, and asks the volume again only once that budget runs out.
 */
#include "download/volume_reserve.h"

#include <algorithm>

namespace cv {

IVolumeSpace::~IVolumeSpace() = default;

namespace {

class SystemVolumeSpace final : public IVolumeSpace {
 public:
  std::optional<VolumeSpace> Of(const std::wstring& path) override { return VolumeSpaceOf(path); }
};

}  // namespace

IVolumeSpace& SystemVolumes() {
  static SystemVolumeSpace volumes;
  return volumes;
}

std::uint64_t VolumeReserve(std::uint64_t totalBytes) {
  // One hundredth of the volume, at least kMinVolumeReserve.
  return std::max(kMinVolumeReserve, totalBytes / 100);
}

bool ReserveGuard::Allows(std::size_t n) {
  m_watched = true;
  if (n <= m_budget) {
    m_budget -= n;
    return true;
  }
  const std::optional<VolumeSpace> space = m_volumes.Of(m_path);
  if (!space) {
    // Unknown space allows this write but leaves no budget, so the next write asks again.
    m_budget = 0;
    return true;
  }
  const std::uint64_t keep = VolumeReserve(space->totalBytes) + kReserveSlack;
  const std::uint64_t room = space->freeBytes > keep ? space->freeBytes - keep : 0;
  if (n > room) {
    m_reached = true;
    m_budget = 0;
    return false;
  }
  // Only a share of the remaining room is spent before the volume is asked again.
  m_budget = (room - n) / kRoomShare;
  return true;
}

}  // namespace cv
