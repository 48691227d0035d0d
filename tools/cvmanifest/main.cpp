// cvmanifest: console entry point. Arguments are taken as wide text (on
// Windows from the wide command line, elsewhere as UTF-8) and the tool's text
// goes to the console: in the ANSI code page on Windows, UTF-8 elsewhere.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "platform/text_encoding.h"
#include "tools/cvmanifest/command_line.h"
#include "tools/cvmanifest/tool_output.h"

namespace {

std::string ConsoleBytes(const std::wstring& text) {
#ifdef _WIN32
  if (std::optional<std::string> ansi = cv::WideToAnsi(text)) return *ansi;
  // Character by character, with "?" for those the code page lacks.
  std::string out;
  for (wchar_t c : text) {
    const std::optional<std::string> one = cv::WideToAnsi(std::wstring(1, c));
    out += one ? *one : std::string("?");
  }
  return out;
#else
  return cv::WideToUtf8(text);
#endif
}

class ConsoleOutput final : public cv::IToolOutput {
 public:
  ~ConsoleOutput() override { EndProgress(); }

  void Line(const std::wstring& text) override {
    EndProgress();
    const std::string bytes = ConsoleBytes(text) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }

  void Error(const std::wstring& text) override {
    EndProgress();
    const std::string bytes = ConsoleBytes(text) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }

  void Progress(const std::wstring& text) override {
    const std::string text8 = ConsoleBytes(text);
    const std::size_t shown = text8.size();
    std::string bytes(1, '\r');
    bytes += text8;
    // Blanks cover the rest of a longer earlier line.
    if (shown < m_progressWidth) bytes.append(m_progressWidth - shown, ' ');
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    m_progressWidth = shown;
  }

 private:
  // Clears the progress line so that the next text starts on an empty line.
  void EndProgress() {
    if (m_progressWidth == 0) return;
    std::string blank(m_progressWidth + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), stderr);
    std::fflush(stderr);
    m_progressWidth = 0;
  }

  std::size_t m_progressWidth = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ConsoleOutput out;
  std::vector<std::wstring> args;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    out.Error(L"cvmanifest: cannot read the command line");
    return cv::kToolRefused;
  }
  for (int i = 1; i < count; ++i) args.emplace_back(wide[i]);
  LocalFree(wide);
  const UINT acp = GetACP();
  if (acp != 936) {
    out.Error(L"warning: the ANSI code page of this system is " + std::to_wstring(acp) +
              L", not 936; names are written in it, while players' systems read GBK");
  }
#else
  for (int i = 1; i < argc; ++i) {
    std::optional<std::wstring> w = cv::Utf8ToWide(argv[i]);
    if (!w) {
      out.Error(L"cvmanifest: argument " + std::to_wstring(i) + L" is not valid UTF-8");
      return cv::kToolRefused;
    }
    args.push_back(std::move(*w));
  }
#endif
  return cv::RunManifestTool(args, out);
}
