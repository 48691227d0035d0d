// Native builds: the ANSI code page is GBK, converted with iconv. Every call
// opens its own conversion descriptor, so calls from several threads do not
// interfere.
#include "platform/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace cv {
namespace {

class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (valid()) iconv_close(m_cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return m_cd; }

 private:
  iconv_t m_cd;
};

constexpr const char kAnsiCharset[] = "GBK";
constexpr const char kWideCharset[] = "WCHAR_T";

}  // namespace

std::wstring AnsiToWide(std::string_view ansi) {
  std::wstring out;
  if (ansi.empty()) return out;
  IconvHandle cd(kWideCharset, kAnsiCharset);
  if (!cd.valid()) return out;

  out.reserve(ansi.size());
  char* in = const_cast<char*>(ansi.data());
  std::size_t inLeft = ansi.size();
  wchar_t chunk[256];
  while (inLeft != 0) {
    char* outPtr = reinterpret_cast<char*>(chunk);
    std::size_t outLeft = sizeof chunk;
    const std::size_t r = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    out.append(chunk, static_cast<std::size_t>(reinterpret_cast<wchar_t*>(outPtr) - chunk));
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == E2BIG) continue;
    // EILSEQ: a byte that starts no character; EINVAL: a character cut off at
    // the end. Either becomes one replacement character for one byte.
    out.push_back(L'\xFFFD');
    ++in;
    --inLeft;
  }
  return out;
}

std::optional<std::string> WideToAnsi(std::wstring_view wide) {
  std::string out;
  if (wide.empty()) return out;
  IconvHandle cd(kAnsiCharset, kWideCharset);
  if (!cd.valid()) return std::nullopt;

  out.reserve(wide.size() * 2);
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(wide.data()));
  std::size_t inLeft = wide.size() * sizeof(wchar_t);
  char chunk[512];
  for (;;) {
    char* outPtr = chunk;
    std::size_t outLeft = sizeof chunk;
    const std::size_t r = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
    if (r == static_cast<std::size_t>(-1)) {
      if (err == E2BIG) continue;
      return std::nullopt;  // EILSEQ: no counterpart in GBK
    }
    if (r != 0) return std::nullopt;  // only an approximate counterpart
    if (inLeft == 0) break;
  }
  // Flush any shift state (none for GBK, but harmless).
  char* outPtr = chunk;
  std::size_t outLeft = sizeof chunk;
  if (iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    return std::nullopt;
  }
  out.append(chunk, static_cast<std::size_t>(outPtr - chunk));
  return out;
}

}  // namespace cv
