// The free space a transfer of unknown length leaves on its volume.
//
// A body that names no length (no size from the caller, the size request or
// the answer) could go on until the volume is full: on the system's own
// drive that starves every other program. Such a transfer never lets the
// volume's free space fall below a reserve; reaching it is a full disk.
// The volume is asked only when the bytes written since the last answer
// could have reached the reserve, so a transfer asks it a few times over
// its whole length, not per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace cv {

// The least free space an unbounded transfer leaves: the larger of this and
// a hundredth of the volume.
inline constexpr std::uint64_t kMinVolumeReserve = 64ull * 1024 * 1024;
// Kept free beyond the reserve: a write may take a cluster (and the file
// system's records of it) more than its bytes.
inline constexpr std::uint64_t kReserveSlack = 1024 * 1024;
// Between two answers a transfer spends at most this share (1/n) of the
// room its volume had above the reserve, so that several transfers
// filling one volume at once each ask again well before it is gone.
inline constexpr std::uint64_t kRoomShare = 8;

// The reserve on a volume of `totalBytes`.
std::uint64_t VolumeReserve(std::uint64_t totalBytes);

// Where the free and total bytes of a file's volume come from: the system
// (platform/fs.h), or a test's volume of a chosen size.
class IVolumeSpace {
 public:
  virtual ~IVolumeSpace();
  // The volume that holds the file `path`; nothing when it cannot be asked.
  virtual std::optional<VolumeSpace> Of(const std::wstring& path) = 0;
};

// The system's answer for every volume.
IVolumeSpace& SystemVolumes();

// Keeps the writes of one transfer into the file `path` (which must outlive
// it) above its volume's reserve. Used by one thread; asks nothing until
// the first write.
class ReserveGuard {
 public:
  ReserveGuard(IVolumeSpace& volumes, const std::wstring& path) : m_volumes(volumes), m_path(path) {}

  // Whether `n` more bytes may be written; false once they would take the
  // volume's free space (less the slack) below the reserve: nothing of
  // them is to be written then. A volume that cannot be asked bounds
  // nothing (the writes go on; it is asked again at the next one).
  bool Allows(std::size_t n);
  // Some write has been asked about: the transfer was one of unknown length.
  bool Watched() const { return m_watched; }
  // A write was refused.
  bool Reached() const { return m_reached; }

 private:
  IVolumeSpace& m_volumes;
  const std::wstring& m_path;
  std::uint64_t m_budget = 0;  // bytes that may be written before the volume is asked again
  bool m_watched = false;
  bool m_reached = false;
};

}  // namespace cv
