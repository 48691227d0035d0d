// Where cvmanifest's text goes, its exit codes, and the wording of the
// numbers it reports: counts, megabytes, rates and the progress line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cv {

inline constexpr int kToolOk = 0;
inline constexpr int kToolProblems = 1;
inline constexpr int kToolRefused = 2;

// Where the tool's text goes. Lines are whole lines without a line end;
// Progress replaces the previous progress text (a console line rewritten with CR).
class IToolOutput {
 public:
  virtual ~IToolOutput();
  virtual void Line(const std::wstring& text) = 0;      // standard output: problems, summary
  virtual void Error(const std::wstring& text) = 0;     // standard error: refusals, warnings
  virtual void Progress(const std::wstring& text) = 0;  // standard error, rewritten in place
};

// Decides when a progress line is due: the first one 0.5 s after the start,
// then at most one every 0.5 s.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{500};

  explicit ProgressPacer(Clock::time_point start) : m_last(start) {}
  // True when a line is due at `now` (and then counts it as written).
  bool Due(Clock::time_point now);

 private:
  Clock::time_point m_last;
};

// "hashed 3/10 files, 12.0/40.5 MB, 85.3 MB/s".
std::wstring ProgressText(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                          std::uint64_t totalBytes, double seconds);

// `s` in double quotes.
std::wstring Quoted(const std::wstring& s);

// A whole number in decimal digits.
std::wstring Decimal(std::uint64_t v);

// A number with one decimal: "12.0".
std::wstring Fixed1(double v);

// "85.3 MB/s" (megabytes of 1024 * 1024 bytes); 0.0 when no time has passed.
std::wstring Rate(std::uint64_t bytes, double seconds);

}  // namespace cv
