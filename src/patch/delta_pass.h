// The pass of a patch update that puts the new file together, while the
// search and the fetching go on: it copies the old copy's blocks into the
// partial file, takes the fetched gaps' pieces, and feeds every byte of the
// new file to the MD5. With the map's checkpoints it goes through the
// file's intervals in any order, each in file order (an interval that waits
// for a gap waits alone), into the buffers of the hashing threads
// (chained_md5.h); otherwise through the whole file in order into the
// caller's sink. On the way it hands the gaps the search has settled to the
// fetching threads, well ahead of itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/byte_buffer.h"
#include "download/transfer_observer.h"
#include "patch/block_match.h"
#include "patch/chained_md5.h"
#include "patch/delta_fetchers.h"
#include "patch/delta_gaps.h"
#include "patch/delta_map.h"
#include "patch/delta_observer.h"
#include "patch/delta_record.h"
#include "patch/delta_search.h"
#include "patch/delta_update.h"

namespace cv {

// Hands the gaps the search has passed to the fetching threads, in file
// order. A block the search has not found well past where it would be is
// taken as changed: fetched ahead of the pass, though the search may still
// find it further on (moved far): a few bytes more, never a wrong byte.
class GapPlanner {
 public:
  GapPlanner(const DeltaMap& map, DeltaOutput& output, GapFetchers& fetchers)
      : m_map(map), m_output(output), m_fetchers(fetchers) {}

  // Queues every gap settled since the last call; an end when the search
  // has ended the update (the old copy could not be read, or holds nothing
  // of the new file).
  std::optional<DeltaReport> PlanAhead(const Search& search);

 private:
  // Whether the search has gone far enough past where `block` would be.
  bool Settled(const Search& search, std::uint64_t block) const;

  const DeltaMap& m_map;
  DeltaOutput& m_output;
  GapFetchers& m_fetchers;
  // Blocks before m_planned are found or in a queued gap; the last found
  // block before it.
  std::uint64_t m_planned = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> m_lastFound;  // block, old offset
};

class AssemblyPass {
 public:
  AssemblyPass(const DeltaTarget& target, const DeltaMap& map, DeltaOutput& output, SharedObserver& shared,
               GapFetchers& fetchers, IChunkSink& sink)
      : m_t(target),
        m_map(map),
        m_output(output),
        m_shared(shared),
        m_fetchers(fetchers),
        m_sink(sink),
        m_planner(map, output, fetchers) {}
  AssemblyPass(const AssemblyPass&) = delete;
  AssemblyPass& operator=(const AssemblyPass&) = delete;

  // The pass's own reader of the old copy (for its copies and the gaps it
  // plans itself); false when it cannot be opened.
  bool OpenOldCopy(const std::wstring& path) { return m_old.Open(path); }
  // Puts the file together with the search going on, the MD5 through
  // `chain` (its threads started), or the caller's sink when it is null. An
  // end, or nothing once every byte is in the partial file and hashed.
  std::optional<DeltaReport> Run(const Search& search, ChainedMd5* chain);

 private:
  // What the pass can take next in a stretch: a fetched gap's pieces, or
  // blocks the search has found (once found, a block is never planned into
  // a gap).
  struct Step {
    Gap* gap = nullptr;     // the gap's pieces, else found blocks
    std::uint64_t end = 0;  // the block after the step
  };

  // Cuts the file into its stretches, each in file order (see Run).
  void LayOut();
  std::uint64_t StretchEnd(std::uint64_t s) const;
  // The step stretch `s` can take; nothing while it waits for a gap or for
  // the search.
  std::optional<Step> StepIn(std::uint64_t s);
  // The stretch in hand if it can go on, else the next one of its group
  // that can, else the first one that can (then m_current).
  std::optional<Step> NextStep();
  // Takes the step in stretch m_current.
  std::optional<DeltaReport> TakeStep(const Step& step);
  // Writes the copied pieces [from, to) into the partial file and feeds
  // every one, in order, to the MD5 of stretch m_current.
  std::optional<DeltaReport> Take(const std::vector<DeltaPiece>& pieces, const std::vector<bool>& inPartial,
                                  std::size_t from, std::size_t to);
  // The pieces from `i` on that follow piece i in both files and are of its
  // kind (copied or in the partial file), up to the buffer's size: the
  // piece after them, and their `length`.
  std::size_t RunEnd(const std::vector<DeltaPiece>& pieces, const std::vector<bool>& inPartial, std::size_t i,
                     std::size_t to, bool copy, std::uint64_t& length) const;
  // Takes `length` bytes from piece `first` on: copied from the old copy,
  // else read back from the partial file.
  std::optional<DeltaReport> TakeRun(const DeltaPiece& first, bool copy, std::uint64_t length);

  const DeltaTarget& m_t;
  const DeltaMap& m_map;
  DeltaOutput& m_output;
  SharedObserver& m_shared;
  GapFetchers& m_fetchers;
  IChunkSink& m_sink;
  GapPlanner m_planner;
  OldCopy m_old;                 // the pass's
  PlanReads m_passReads{m_old};  // its reads for the gaps it plans
  ByteBuffer m_buffer;           // when the caller's sink is fed
  // Run's, while it runs.
  const Search* m_search = nullptr;
  ChainedMd5* m_chain = nullptr;
  // The stretches (see Run) and where the pass is in them.
  std::uint64_t m_perRun = 1;      // blocks a step takes at most
  std::uint64_t m_perStretch = 1;  // blocks of a stretch
  std::uint64_t m_stretches = 0;
  std::uint64_t m_inTurn = 1;          // stretches of a group, taken a step each in turn
  std::vector<std::uint64_t> m_cursor;  // per stretch, its first block not taken yet
  std::uint64_t m_lowest = 0;           // every stretch before it is complete
  std::uint64_t m_current = 0;          // the stretch in hand
  std::vector<DeltaPiece> m_run;        // found blocks of a step, as pieces
  std::vector<bool> m_runInPartial;
};

}  // namespace cv
