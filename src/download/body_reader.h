// Reading an answer's body: chunk by chunk, read sizes following the rate,
// the observer asked whether to stop, a trickle below the stall floor ended;
// and writing it into the local file of a transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "download/answer_check.h"
#include "download/byte_buffer.h"
#include "download/http_downloader.h"
#include "download/http_transport.h"
#include "download/local_file.h"
#include "download/retry.h"
#include "download/transfer_observer.h"
#include "download/transfer_result.h"
#include "download/volume_reserve.h"

namespace cv {

// The read size for the next chunk: what arrives in about a quarter of a
// second at the rate measured so far, so that progress stays live on a slow
// line while a fast one reads the whole buffer at once.
class ReadSizer {
 public:
  std::size_t Next() const { return m_next; }
  void Measured(std::size_t bytes, std::chrono::steady_clock::duration took);

 private:
  static constexpr std::size_t kStep = 16 * 1024;
  std::size_t m_next = kFirstReadSize;
};

// Counts the bytes of a transfer over windows of the floor's length; false
// once a whole window brought less than the floor.
class RateFloor {
 public:
  explicit RateFloor(const StallFloor& floor) : m_floor(floor), m_start(std::chrono::steady_clock::now()) {}
  bool Holds(std::uint64_t newBytes);

 private:
  StallFloor m_floor;
  std::chrono::steady_clock::time_point m_start;
  std::uint64_t m_bytes = 0;
};

// What reading the open answer's body takes: the transport, the observer
// (asked whether to stop), the stall floor, the transfer buffer, and the
// failure to mark.
struct BodySource {
  IHttpTransport& transport;
  TransferObserver& observer;
  const StallFloor& floor;
  ByteBuffer& buffer;
  RequestFailure& failure;
};

// What takes each chunk of a body: nothing to read on, or how the transfer ends.
using ChunkTaker = std::function<std::optional<TransferKind>(const char* data, std::size_t n)>;

// Reads the open answer's body and hands every chunk to a taker. A read
// that brings nothing asks the observer whether to stop; a body below the
// stall floor, or one that breaks off, is a transient failure.
class BodyReader {
 public:
  // `source` must outlive the reader.
  explicit BodyReader(const BodySource& source) : m_source(source), m_rate(source.floor) {}
  BodyReader(BodySource&&) = delete;

  // DownloadOk when the body has ended; otherwise how the transfer ends
  // (the taker's answer included).
  TransferKind Run(const ChunkTaker& take);

 private:
  // Nothing arrived for a while: the observer may stop the transfer, and a
  // trickle below the floor ends it.
  std::optional<TransferKind> Idle();

  const BodySource& m_source;
  ReadSizer m_sizer;
  RateFloor m_rate;
};

// The local file of one transfer while answers' bodies are written into it:
// its length, the observer told once when the transfer starts (or starts
// again from byte 0), the sink fed every byte the file holds.
class FileBody {
 public:
  // `source`, `file` and `sink` must outlive the body.
  FileBody(const BodySource& source, LocalFile& file, IChunkSink* sink)
      : m_source(source), m_file(file), m_sink(sink) {}
  FileBody(BodySource&&, LocalFile&, IChunkSink*) = delete;

  // Reads the file's length; false when it cannot be read.
  bool Measure() { return m_file.Length(m_length); }
  std::uint64_t Length() const { return m_length; }

  // The file holds all it should: the sink is fed its bytes.
  bool FeedKept();

  // Empties the file for a transfer from byte 0 of a resource of `total`
  // bytes; the observer hears it (OnStart(total, 0)) before the bytes go.
  bool StartAgain(std::uint64_t total);
  // StartAgain has been called.
  bool Restarted() const { return m_restarted; }

  // Writes the open answer's body into the file as `plan` (a Write) says,
  // from the file's length on, never past the plan's limit: more bytes end
  // the transfer with a permanent DownloadNetworkError, the file holding
  // what came up to it. The observer hears OnStart(total, length) first,
  // unless StartAgain told it already. `reserve`, when given (a body that
  // nothing bounds), is asked before each write: a write it refuses is not
  // made, and the transfer ends with DownloadFileError. DownloadOk when the
  // body has ended with the length it announced.
  TransferKind Receive(const AnswerPlan& plan, std::uint64_t total, ReserveGuard* reserve);

  // Body bytes of the last answer still to be passed over (the file held
  // them already) when it ended.
  std::uint64_t SkipLeft() const { return m_skip; }

 private:
  // Readies the file for the plan's bytes: emptied for a rewrite, the sink
  // fed what it keeps, the observer told.
  bool Prepare(const AnswerPlan& plan, std::uint64_t total);
  // Takes one chunk of the body.
  std::optional<TransferKind> Take(const char* data, std::size_t n);
  // Passes over the body bytes the file already holds; returns how many of
  // the `n` at `data` were passed.
  std::size_t PassKept(std::size_t n);
  // Appends `n` bytes to the file and feeds them to the sink.
  bool Append(const char* data, std::size_t n);

  const BodySource& m_source;
  LocalFile& m_file;
  IChunkSink* m_sink;
  std::uint64_t m_length = 0;  // the file's length; grows with every chunk written
  bool m_started = false;      // the observer has heard OnStart
  bool m_restarted = false;
  // The answer in hand.
  std::uint64_t m_total = 0;               // the size the observer is told
  std::uint64_t m_skip = 0;                // body bytes still to pass over
  std::optional<std::uint64_t> m_limit;    // the length the file may reach
  std::uint64_t m_received = 0;            // body bytes received, passed ones included
  ReserveGuard* m_reserve = nullptr;
};

}  // namespace cv
