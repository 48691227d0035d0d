// What one HTTP transfer tells while it runs: its observer, and the sink of
// the local file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// Observer of one transfer. OnStart is called once before the first byte is
// read, with the file's length then (also when a transfer empties the file to
// start it again, even if nothing is read after: then with 0, before the file
// is emptied); OnProgress after each chunk has been written; IsCancelled
// after each chunk, before OnProgress.
class TransferObserver {
 public:
  virtual ~TransferObserver();
  virtual void OnStart(std::uint64_t total, std::uint64_t local) = 0;
  virtual void OnProgress(std::uint64_t total, std::uint64_t chunk) = 0;
  virtual bool IsCancelled() = 0;
  // Bytes that reached the file without coming over the network (copied
  // from an older copy of it): counted as present, not as speed.
  virtual void OnCopied(std::uint64_t /*total*/, std::uint64_t /*bytes*/) {}
};

// The do-nothing observer used when a transfer is given none. Stateless, so
// one shared instance serves every thread.
class NullTransferObserver final : public TransferObserver {
 public:
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t, std::uint64_t) override {}
  bool IsCancelled() override { return false; }

  static NullTransferObserver& Instance();
};

// Receives the bytes of the local file while a transfer runs, so the caller
// can hash them without reading the file again. When Download returns
// DownloadOk, the sink has been fed exactly the bytes the file holds, in
// order, since its last Reset().
class IChunkSink {
 public:
  virtual ~IChunkSink();
  virtual void Reset() = 0;
  virtual void Feed(const void* data, std::size_t n) = 0;
};

}  // namespace cv
