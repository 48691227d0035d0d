// cvmanifest: the publisher's tool that writes "update.txt" and "setup.txt"
// for a folder of game files and checks a folder (and the web server that
// serves it) against an "update.txt".
//
//   cvmanifest make   --root DIR --base-url URL --setup REL [--out DIR]
//   cvmanifest verify --root DIR --manifest FILE [--base-url URL | --online]
//
// Exit codes: 0 done / no problem; 1 verify found problems; 2 make refused
// the folder, bad arguments, or a file that cannot be read or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// One file of the folder that `make` lists.
struct ListedFile {
  std::wstring rel;  // relative path, folders separated by backslashes
  std::string ansi;  // the same in the ANSI code page, as written to the manifest
  std::uint64_t size = 0;
};

// Orders relative paths folder by folder: component by component, each by
// character code, so "a\z" comes before "a.txt" and the order is the same on
// every system.
bool RelativePathLess(const std::wstring& a, const std::wstring& b);

// Why a file name cannot be listed; empty when it can. Refused are names the
// downloader would pass over (IsSafeRelativePath), a comma (the format has no
// way to write one), names the ANSI code page cannot express exactly, and
// Windows device names (CON, NUL, COM1, ...), which no file can have there.
std::wstring RefusalReason(const std::wstring& rel);

struct MakeOptions {
  std::wstring root;     // the folder of game files
  std::wstring baseUrl;  // line 2, as given
  std::wstring setup;    // the installer's relative path; "/" or "\" separate folders
  std::wstring outDir;   // where the two manifests go; empty: `root`
};

struct VerifyOptions {
  std::wstring root;
  std::wstring manifest;
  std::wstring baseUrl;  // non-empty: check the server at this base URL
  bool online = false;   // check the server at the manifest's own base URL
};

// Walks the folder, refuses the whole set when any name cannot be listed
// (writing nothing), and otherwise writes "update.txt" and "setup.txt".
int MakeManifests(const MakeOptions& options, IToolOutput& out);

// Checks the folder (and, when asked, the server) against a manifest. Every
// problem is one output line; kToolProblems when there is any.
int VerifyManifest(const VerifyOptions& options, IToolOutput& out);

// The command line without the program name.
int RunManifestTool(const std::vector<std::wstring>& args, IToolOutput& out);

// Usage text, one entry per line.
std::vector<std::wstring> UsageText();

}  // namespace cv
