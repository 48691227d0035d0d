// The search of the old copy in a patch update: on a thread of its own, it
// publishes each block it finds while the pass follows it. One thread is
// enough: it goes through the old copy several times faster than the pass
// can hash the new file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "patch/block_map.h"
#include "patch/block_match.h"
#include "platform/fs.h"
#include "platform/thread_pool.h"

namespace cv {

// The old copy, read through a reader of its own.
class OldCopy final : public IBlockSource {
 public:
  bool Open(const std::wstring& path) { return m_file.Open(path); }
  std::uint64_t Length() const override { return m_file.Length(); }
  bool ReadAt(std::uint64_t offset, void* data, std::size_t n) override { return m_file.ReadAt(offset, data, n); }

 private:
  FileReader m_file;
};

class Search {
 public:
  Search(const BlockMapHeader& header, const std::vector<BlockSum>& blocks, ThreadPool& threads)
      : m_header(header), m_blocks(blocks), m_threads(threads), m_found(blocks.size()) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() { Stop(); }

  // False when the old copy cannot be read.
  bool Start(const std::wstring& path);
  // Asks the search to stop and waits for it.
  void Stop();
  const MatchProgress& Found() const { return m_found; }
  bool Done() const { return m_finished.load(std::memory_order_acquire); }
  // The old copy could not be read (once Done).
  bool Failed() const { return m_failed.load(); }
  // Whether every window of the old copy starting at or below `offset` has been looked at.
  bool Passed(std::uint64_t offset) const { return Done() || m_scanned.load(std::memory_order_acquire) > offset; }
  std::uint64_t OldLength() const { return m_old.Length(); }

 private:
  void Run();

  const BlockMapHeader& m_header;
  const std::vector<BlockSum>& m_blocks;
  ThreadPool& m_threads;
  OldCopy m_old;  // the search's own reader
  MatchProgress m_found;
  std::atomic<std::uint64_t> m_scanned{0};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  PooledJob m_thread;
};

}  // namespace cv
