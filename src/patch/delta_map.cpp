#include "patch/delta_map.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "patch/delta_observer.h"

namespace cv {

namespace {

// The first request for a map asks for its header, the block table and the
// checkpoints it has at the publisher's tool's sizes; a map of smaller
// blocks or intervals needs a second request for the rest.
std::uint64_t FirstMapRead(std::uint64_t fileSize) {
  BlockMapHeader usual;
  usual.blockSize = kDefaultBlockSize;
  usual.checkpointInterval = kDefaultCheckpointInterval;
  usual.fileLength = fileSize;
  return usual.SubTableOffset();
}
// A block table with checkpoints longer than this is not read (a map that
// claims one is broken or lying): the file is fetched whole.
constexpr std::uint64_t kMaxBlockTable = 64ull * 1024 * 1024;
// Sub-block hashes of changed blocks this close in the map are asked for
// in one request.
constexpr std::uint64_t kSubTableGap = 4 * 1024;

bool IsNoMapStatus(std::uint32_t status) { return status == 403 || status == 404 || status == 410; }

}  // namespace

DeltaReport MapParts::MapFailed(const TransferResult& r) {
  if (r.kind != DownloadNetworkError || r.failure.transient) return m_output.Failed(r);
  // Refused or missing: the file comes whole, as it does from a server
  // without maps. Any other answer (a whole map for a range, a wrong
  // range) is a server that cannot be trusted with ranges.
  return m_output.End(IsNoMapStatus(r.failure.status) ? DeltaEnd::NoMap : DeltaEnd::FetchWhole);
}

TransferResult MapParts::FetchMapPart(HttpDownloader& d, std::uint64_t first, std::uint64_t length,
                                      std::string& out, std::uint64_t* total) {
  StopOnly quiet(m_observer);
  const std::uint64_t before = out.size();
  const TransferResult r = d.FetchRange(
      &quiet, m_t.mapUrl, first, length, total != nullptr && *total != 0 ? std::optional<std::uint64_t>(*total) : std::nullopt,
      [&out](const char* data, std::size_t n) {
        out.append(data, n);
        return true;
      },
      total);
  m_output.CountMapBytes(out.size() - before);
  return r;
}

std::optional<DeltaReport> MapParts::ReadTables(HttpDownloader& d, DeltaMap& map) {
  // The map's header and block table.
  std::string bytes;
  std::uint64_t mapTotal = 0;
  TransferResult r = FetchMapPart(d, 0, FirstMapRead(m_t.size), bytes, &mapTotal);
  if (!r.Ok()) return MapFailed(r);
  const std::optional<BlockMapHeader> header =
      ReadBlockMapHeader(std::string_view(bytes).substr(0, kBlockMapHeaderSize));
  if (!header || header->md5 != m_t.md5 || header->fileLength != m_t.size || header->MapLength() != mapTotal) {
    return m_output.End(DeltaEnd::FetchWhole);
  }
  map.header = *header;
  const std::uint64_t tableEnd = map.header.SubTableOffset();
  if (tableEnd - kBlockMapHeaderSize > kMaxBlockTable) return m_output.End(DeltaEnd::FetchWhole);
  if (bytes.size() < tableEnd) {
    r = FetchMapPart(d, bytes.size(), tableEnd - bytes.size(), bytes, &mapTotal);
    if (!r.Ok()) return MapFailed(r);
  }
  const std::string_view tables(bytes);
  const std::uint64_t checkpointsAt = map.header.CheckpointOffset();
  std::optional<std::vector<BlockSum>> blocks =
      ReadBlockTable(map.header, tables.substr(kBlockMapHeaderSize, checkpointsAt - kBlockMapHeaderSize));
  std::optional<std::vector<DigestState>> checkpoints =
      ReadCheckpoints(map.header, tables.substr(checkpointsAt, tableEnd - checkpointsAt));
  if (!blocks || !checkpoints) return m_output.End(DeltaEnd::FetchWhole);
  map.blocks = std::move(*blocks);
  map.checkpoints = std::move(*checkpoints);
  return std::nullopt;
}

std::optional<DeltaReport> MapParts::FetchSubHashes(HttpDownloader& d, const BlockMapHeader& header,
                                                    const std::vector<std::uint64_t>& refine,
                                                    std::map<std::uint64_t, std::vector<std::uint64_t>>& out) {
  const std::uint64_t perBlock = header.blockSize / header.subBlockSize;
  const std::uint64_t subCount = header.SubBlockCount();
  const std::uint64_t mapLength = header.MapLength();
  // Runs of the sub-block table, in map order: [first sub-block, end).
  struct Run {
    std::uint64_t first, end;
  };
  std::vector<Run> runs;
  for (const std::uint64_t block : refine) {
    const std::uint64_t first = block * perBlock;
    const std::uint64_t end = std::min(first + perBlock, subCount);
    if (!runs.empty() && (first - runs.back().end) * kSubBlockSumSize <= kSubTableGap) {
      runs.back().end = end;
    } else {
      runs.push_back(Run{first, end});
    }
  }
  for (const Run& run : runs) {
    std::string bytes;
    std::uint64_t total = mapLength;
    const TransferResult r = FetchMapPart(d, header.SubTableOffset() + run.first * kSubBlockSumSize,
                                          (run.end - run.first) * kSubBlockSumSize, bytes, &total);
    if (!r.Ok()) return MapFailed(r);
    const std::optional<std::vector<std::uint64_t>> hashes = ReadSubBlockHashes(bytes);
    if (!hashes || hashes->size() != run.end - run.first) return m_output.End(DeltaEnd::FetchWhole);
    for (const std::uint64_t block : refine) {
      const std::uint64_t first = block * perBlock;
      if (first < run.first || first >= run.end) continue;
      const std::uint64_t end = std::min(first + perBlock, subCount);
      out[block].assign(hashes->begin() + static_cast<std::ptrdiff_t>(first - run.first),
                        hashes->begin() + static_cast<std::ptrdiff_t>(end - run.first));
    }
  }
  return std::nullopt;
}

}  // namespace cv
