#include "download/body_reader.h"

#include <algorithm>

namespace cv {

void ReadSizer::Measured(std::size_t bytes, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  if (seconds <= 0.0) {
    m_next = kDownloadBufferSize;
    return;
  }
  const double wanted = static_cast<double>(bytes) / seconds / 4.0;
  std::size_t next = wanted >= static_cast<double>(kDownloadBufferSize) ? kDownloadBufferSize
                                                                         : static_cast<std::size_t>(wanted);
  next = (next + kStep - 1) / kStep * kStep;
  m_next = std::clamp(next, kStep, kDownloadBufferSize);
}

bool RateFloor::Holds(std::uint64_t newBytes) {
  m_bytes += newBytes;
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::milliseconds(m_floor.windowMs);
  if (m_floor.windowMs == 0 || now - m_start < window) return true;
  const double wanted = static_cast<double>(m_floor.bytesPerSecond) * m_floor.windowMs / 1000.0;
  if (static_cast<double>(m_bytes) < wanted) return false;
  m_start = now;
  m_bytes = 0;
  return true;
}

// --- BodyReader ---------------------------------------------------------------

TransferKind BodyReader::Run(const ChunkTaker& take) {
  ByteBuffer& buffer = m_source.buffer;
  for (;;) {
    const auto before = std::chrono::steady_clock::now();
    const std::int64_t n = m_source.transport.Read(buffer.data(), m_sizer.Next());
    if (n == kReadNothingYet) {
      if (const std::optional<TransferKind> end = Idle()) return *end;
      continue;
    }
    if (n < 0) return NetworkFailure(m_source.failure, true);
    if (n == 0) return DownloadOk;
    m_sizer.Measured(static_cast<std::size_t>(n), std::chrono::steady_clock::now() - before);
    if (const std::optional<TransferKind> end = take(buffer.data(), static_cast<std::size_t>(n))) return *end;
    if (!m_rate.Holds(static_cast<std::uint64_t>(n))) return NetworkFailure(m_source.failure, true);
  }
}

std::optional<TransferKind> BodyReader::Idle() {
  if (m_source.observer.IsCancelled()) return DownloadCancelled;
  if (!m_rate.Holds(0)) return NetworkFailure(m_source.failure, true);
  return std::nullopt;
}

// --- FileBody -----------------------------------------------------------------

bool FileBody::FeedKept() {
  if (m_sink == nullptr) return true;
  m_sink->Reset();
  if (m_length == 0) return true;
  // The file's first bytes, read back through the transfer buffer; the
  // position is left at the end.
  ByteBuffer& buffer = m_source.buffer;
  if (!m_file.Rewind()) return false;
  std::uint64_t left = m_length;
  while (left > 0) {
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    const std::int64_t got = m_file.Read(buffer.data(), want);
    if (got <= 0) return false;
    m_sink->Feed(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
  }
  return m_file.SeekToEnd();
}

bool FileBody::StartAgain(std::uint64_t total) {
  // The observer learns before the bytes go that they are gone, whether or
  // not anything is received after.
  m_source.observer.OnStart(total, 0);
  m_started = true;
  if (!m_file.Truncate()) return false;
  m_length = 0;
  m_restarted = true;
  if (m_sink != nullptr) m_sink->Reset();
  return true;
}

bool FileBody::Prepare(const AnswerPlan& plan, std::uint64_t total) {
  if (plan.rewrite) {
    // A whole answer to a range after a partial file: rewritten from the start.
    m_source.observer.OnStart(total, 0);
    m_started = true;
    if (!m_file.Truncate()) return false;
    m_length = 0;
  }
  if (!FeedKept()) return false;
  if (!m_started) m_source.observer.OnStart(total, m_length);
  m_started = true;
  return m_file.SeekToEnd();
}

TransferKind FileBody::Receive(const AnswerPlan& plan, std::uint64_t total, ReserveGuard* reserve) {
  if (!Prepare(plan, total)) return DownloadFileError;
  m_total = total;
  m_skip = plan.skip;
  m_limit = plan.limit;
  m_received = 0;
  m_reserve = reserve;
  BodyReader reader(m_source);
  const TransferKind r = reader.Run([this](const char* data, std::size_t n) { return Take(data, n); });
  if (r != DownloadOk) return r;
  // A body that ended before its announced length is a broken connection, not a complete file.
  if (plan.expected && m_received != *plan.expected) return NetworkFailure(m_source.failure, true);
  return DownloadOk;
}

std::optional<TransferKind> FileBody::Take(const char* data, std::size_t n) {
  m_received += n;
  const std::size_t passed = PassKept(n);
  data += passed;
  n -= passed;
  // Never past the length expected: the bytes up to it are kept, the rest
  // ends the transfer (a server that sends without end fills no disk).
  const bool tooLong = m_limit && n > *m_limit - m_length;
  if (tooLong) n = static_cast<std::size_t>(*m_limit - m_length);
  if (n > 0 && !Append(data, n)) return DownloadFileError;
  TransferObserver& observer = m_source.observer;
  if (tooLong) {
    if (n > 0) observer.OnProgress(m_total, n);
    // More than the answer announced (or the size): asking again brings the same.
    return NetworkFailure(m_source.failure, false);
  }
  if (observer.IsCancelled()) return DownloadCancelled;
  if (n > 0) observer.OnProgress(m_total, n);
  return std::nullopt;
}

std::size_t FileBody::PassKept(std::size_t n) {
  const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, n));
  m_skip -= passed;
  return passed;
}

bool FileBody::Append(const char* data, std::size_t n) {
  if (m_reserve != nullptr && !m_reserve->Allows(n)) return false;
  if (!m_file.WriteAll(data, n)) return false;
  m_source.failure.receivedData = true;
  m_length += n;
  if (m_sink != nullptr) m_sink->Feed(data, n);
  return true;
}

}  // namespace cv
