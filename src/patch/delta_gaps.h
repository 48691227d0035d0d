// The gaps of a patch update: runs of blocks of the new file that the search
// passed without finding them in the old copy. A gap is planned with the
// sub-block hashes at its edges (one range request of the map) and what of
// it the old copy lacks is fetched, one range per request, each piece
// checked against its hash as it arrives and written at its place in the
// partial file, the checked pieces recorded as they go.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "download/http_downloader.h"
#include "patch/block_match.h"
#include "patch/delta_map.h"
#include "patch/delta_record.h"
#include "patch/delta_update.h"

namespace cv {

// A run of blocks between two blocks the old copy holds (or an end of the
// file). A fetching thread, or the pass, plans it and fetches what of it the
// old copy lacks; the pass in file order then takes its pieces.
struct Gap {
  std::uint64_t first = 0, end = 0;            // blocks [first, end)
  std::optional<std::uint64_t> before, after;  // where the old copy holds blocks first - 1 and end
  // Written by the thread that took the gap, read by the pass once `ready`.
  std::vector<DeltaPiece> pieces;
  std::vector<bool> inPartial;  // per piece: its bytes are in the partial file
  bool taken = false;           // guarded by the gaps' mutex (GapFetchers)
  bool ready = false;           // guarded by the gaps' mutex (GapFetchers)
};

// Used by any of the update's threads at once, each with its own downloader
// and reads of the old copy. `observer` hears the fetched bytes and is asked
// whether to stop.
class GapFetch {
 public:
  GapFetch(const DeltaTarget& target, const DeltaMap& map, MapParts& mapParts, DeltaOutput& output,
           TransferObserver& observer)
      : m_t(target), m_map(map), m_mapParts(mapParts), m_output(output), m_observer(observer) {}

  // Plans `gap` and fetches what of it is not in the partial file yet;
  // then its pieces are set. `reads`: the calling thread's reads of the old
  // copy. An end when the update cannot go on.
  std::optional<DeltaReport> Fetch(HttpDownloader& d, PlanReads& reads, Gap& gap);

 private:
  // One range of `pieces`, into the partial file and the record.
  std::optional<DeltaReport> FetchOneRange(HttpDownloader& d, const std::vector<DeltaPiece>& pieces,
                                           const FetchRange& range);
  // What a range's request that did not end well ends.
  std::optional<DeltaReport> RangeEnded(const TransferResult& r);

  const DeltaTarget& m_t;
  const DeltaMap& m_map;
  MapParts& m_mapParts;
  DeltaOutput& m_output;
  TransferObserver& m_observer;
};

}  // namespace cv
