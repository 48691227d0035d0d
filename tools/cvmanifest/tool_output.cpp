/*
 * Formats the tool's numbers and paces progress lines. Megabytes are 1024 * 1024 bytes, so
 * 12,582,912 bytes read as "12.0".
 */
#include "tools/cvmanifest/tool_output.h"

#include <cstdio>

#include "platform/text_encoding.h"

namespace cv {

namespace {

double MegaBytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

IToolOutput::~IToolOutput() = default;

bool ProgressPacer::Due(Clock::time_point now) {
  // m_last moves to the time actually checked, not by whole intervals, so a late check also pushes
  // the next line later.
  if (now - m_last < kInterval) return false;
  m_last = now;
  return true;
}

std::wstring ProgressText(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                          std::uint64_t totalBytes, double seconds) {
  return L"hashed " + Decimal(files) + L"/" + Decimal(totalFiles) + L" files, " + Fixed1(MegaBytes(bytes)) +
         L"/" + Fixed1(MegaBytes(totalBytes)) + L" MB, " + Rate(bytes, seconds);
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring Decimal(std::uint64_t v) { return std::to_wstring(v); }

std::wstring Fixed1(double v) {
  char buf[64];
  // %.1f rounds, so 85.26 gives "85.3".
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return Utf8ToWideLossy(buf);
}

std::wstring Rate(std::uint64_t bytes, double seconds) {
  return Fixed1(seconds > 0.0 ? MegaBytes(bytes) / seconds : 0.0) + L" MB/s";
}

}  // namespace cv
