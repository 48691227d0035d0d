// The parts of the new file's block map that a patch update fetches: first
// its header, block table and MD5 checkpoints (one range request, two for a
// large table), then, for each gap, the sub-block hashes at its edges.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "download/transfer_observer.h"
#include "download/transfer_result.h"
#include "patch/block_map.h"
#include "patch/delta_record.h"
#include "patch/delta_update.h"

namespace cv {

// What the update knows of the map once its tables are read.
struct DeltaMap {
  BlockMapHeader header;
  std::vector<BlockSum> blocks;
  std::vector<DigestState> checkpoints;
};

// Used by any of the update's threads at once, each with its own downloader.
// The map's bytes are counted in `output`'s report; `observer` is asked
// whether to stop.
class MapParts {
 public:
  MapParts(const DeltaTarget& target, DeltaOutput& output, TransferObserver& observer)
      : m_t(target), m_output(output), m_observer(observer) {}

  // Reads the header, the block table and the checkpoints into `map`: an
  // end when the map is missing or refused (NoMap), a request fails, or the
  // map is malformed or names another file (FetchWhole).
  std::optional<DeltaReport> ReadTables(HttpDownloader& d, DeltaMap& map);
  // Fetches the sub-block hashes of `refine` (blocks in increasing order):
  // `out` maps each to its hashes. An end when that fails.
  std::optional<DeltaReport> FetchSubHashes(HttpDownloader& d, const BlockMapHeader& header,
                                            const std::vector<std::uint64_t>& refine,
                                            std::map<std::uint64_t, std::vector<std::uint64_t>>& out);

 private:
  // A map request that did not bring its bytes, ended as `r` says.
  DeltaReport MapFailed(const TransferResult& r);
  // Appends the map's bytes [first, first + length) to `out`.
  TransferResult FetchMapPart(HttpDownloader& d, std::uint64_t first, std::uint64_t length, std::string& out,
                              std::uint64_t* total = nullptr);

  const DeltaTarget& m_t;
  DeltaOutput& m_output;
  TransferObserver& m_observer;
};

}  // namespace cv
