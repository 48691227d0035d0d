// Results and observer of one HTTP transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv {

// The outcome of every downloader operation.
enum DownloadState {
  DownloadOk = 0,            // the local file holds the whole resource
  DownloadNetworkError = 1,  // no connection, bad status, or a read error / time-out
  DownloadFileError = 2,     // the local file cannot be opened, sized, sought or written
  DownloadCancelled = 3,     // the observer asked to stop; what was received is kept
  DownloadSizeError = 4,     // the remote size could not be read, or is not the size given
};

// Observer of one transfer. OnStart is called once before the first byte is
// read, with the file's length then (also when a transfer empties the file to
// start it again, even if nothing is read after: then with 0, before the file
// is emptied); OnProgress after each chunk has been written; IsCancelled
// after each chunk, before OnProgress.
class IDownloadState {
 public:
  virtual ~IDownloadState();
  virtual void OnStart(std::uint64_t total, std::uint64_t local) = 0;
  virtual void OnProgress(std::uint64_t total, std::uint64_t chunk) = 0;
  virtual bool IsCancelled() = 0;
  // Bytes that reached the file without coming over the network (copied
  // from an older copy of it): counted as present, not as speed.
  virtual void OnCopied(std::uint64_t /*total*/, std::uint64_t /*bytes*/) {}
};

// The do-nothing observer used when a transfer is given none. Stateless, so
// one shared instance serves every thread.
class DummyDownloadState final : public IDownloadState {
 public:
  void OnStart(std::uint64_t, std::uint64_t) override {}
  void OnProgress(std::uint64_t, std::uint64_t) override {}
  bool IsCancelled() override { return false; }

  static DummyDownloadState& Instance();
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
