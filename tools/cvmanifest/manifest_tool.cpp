/*
 * Implements the cvmanifest command line. RunManifestTool parses the arguments and hands them to
 * MakeManifests or VerifyManifest. Make walks the root folder and collects a refusal for every
 * name that cannot be listed or that collides on Windows; it writes nothing if there is any
 * refusal. Otherwise it hashes each file with MD5 through a Hasher that paces its progress lines,
 * then writes update.txt ("1", the base URL, then "path,digest" lines, all ending in CRLF) and
 * setup.txt, each through a temporary file and a rename. Verify splits a manifest as the
 * downloader does and filters its entries, then looks up local sizes, hashes each file and can
 * query the server; every problem is one output line.
 */
#include "tools/cvmanifest/manifest_tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>

#include "platform/text_encoding.h"
#include "check/manifest.h"
#include "check/md5.h"
#include "download/http_downloader.h"
#include "download/http_transport.h"
#include "platform/fs.h"

namespace cv {

// The interface's virtual destructor is defined once, here, with the default body.
IToolOutput::~IToolOutput() = default;

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kUpdateName[] = L"update.txt";
constexpr wchar_t kSetupName[] = L"setup.txt";
// 32 hexadecimal characters, two for each of the 16 bytes of an MD5 digest.
constexpr std::size_t kDigestChars = 32;

// Only A to Z are folded; every other character, including non-ASCII letters, is returned
// unchanged.
wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring AsciiLower(std::wstring s) {
  for (auto& c : s) c = AsciiLower(c);
  return s;
}

// Only the end of `s` is folded, so `tail` must already be lowercase: (L"X.TMP", L".tmp") matches,
// but a tail of L".TMP" never matches anything.
bool EndsWithNoCase(const std::wstring& s, const std::wstring& tail) {
  return s.size() >= tail.size() && AsciiLower(s.substr(s.size() - tail.size())) == tail;
}

// Splits at every backslash and keeps empty parts. A doubled backslash in "a", "b" gives {"a", "",
// "b"}, and "" gives {""}. The loop runs up to i == size so that the last part is pushed.
std::vector<std::wstring> SplitRelative(const std::wstring& rel) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != L'\\') continue;
    parts.push_back(rel.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

// The name Windows gives a path component: case folded (ASCII letters, which
// is what game sets use) and trailing dots and blanks dropped. Two paths with
// the same key are one file on Windows.
std::wstring WindowsKey(const std::wstring& rel) {
  std::wstring key;
  for (const std::wstring& part : SplitRelative(rel)) {
    std::wstring p = AsciiLower(part);
    while (!p.empty() && (p.back() == L'.' || p.back() == L' ')) p.pop_back();
    if (!key.empty()) key.push_back(L'\\');
    key += p;
  }
  return key;
}

// "nul.txt" gives the base "nul" and is a device name, and so does "com1 .dat". "com10" has five
// characters and is not one. "lpt0" counts, because any digit from 0 to 9 is accepted.
bool IsDeviceName(const std::wstring& component) {
  // The device name is what stands before the first dot, blanks dropped.
  std::wstring base = AsciiLower(component.substr(0, component.find(L'.')));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  static const wchar_t* const kPlain[] = {L"con", L"prn", L"aux", L"nul", L"conin$", L"conout$"};
  for (const wchar_t* n : kPlain) {
    if (base == n) return true;
  }
  // The name is four characters long: "com" or "lpt" followed by one digit.
  if (base.size() == 4 && (base.compare(0, 3, L"com") == 0 || base.compare(0, 3, L"lpt") == 0)) {
    const wchar_t d = base[3];
    return d >= L'0' && d <= L'9';
  }
  return false;
}

std::string HexText(const unsigned char digest[16]) {
  // Room for 32 digits plus one more byte; only the first kDigestChars are copied into the result.
  char text[33];
  DigestToHex(digest, text);
  return std::string(text, kDigestChars);
}

// Each byte becomes one wide character, which is right only for ASCII text such as snprintf output
// and digest digits.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Each wide character is cut down to one byte, which keeps the text only when it is ASCII; it is
// used for URLs handed to the transport.
std::string NarrowAscii(const std::wstring& ascii) {
  std::string s;
  s.reserve(ascii.size());
  for (wchar_t c : ascii) s.push_back(static_cast<char>(c));
  return s;
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring Decimal(std::uint64_t v) { return std::to_wstring(v); }

// One decimal place: 12.04 gives "12.0".
std::wstring Fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return Widen(buf);
}

// Mebibytes: 42467328 bytes gives 40.5.
double MegaBytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double SecondsSince(ProgressPacer::Clock::time_point start) {
  return std::chrono::duration<double>(ProgressPacer::Clock::now() - start).count();
}

std::wstring Rate(std::uint64_t bytes, double seconds) {
  // An elapsed time of zero gives "0.0 MB/s" instead of a division by zero.
  return Fixed1(seconds > 0.0 ? MegaBytes(bytes) / seconds : 0.0) + L" MB/s";
}

// A name as the native file system stores it, for messages: valid text as
// it is, other bytes as \xNN.
std::wstring DisplayName(const fs::path& p) {
#ifdef _WIN32
  return p.native();
#else
  // The whole name is tried as UTF-8 first. Only when that decoding fails is it shown byte by
  // byte, so "caf" followed by the byte 0xE9 shows as caf\xE9.
  if (std::optional<std::wstring> w = Utf8ToWide(p.native())) return *w;
  std::wstring out;
  for (char ch : p.native()) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<wchar_t>(b));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(b));
      out += Widen(buf);
    }
  }
  return out;
#endif
}

// On Windows this always succeeds. Elsewhere it returns false when the bytes are not valid UTF-8,
// and `w` is then left as it was.
bool ComponentToWide(const fs::path& p, std::wstring& w) {
#ifdef _WIN32
  w = p.native();
  return true;
#else
  std::optional<std::wstring> decoded = Utf8ToWide(p.native());
  if (decoded) w = std::move(*decoded);
  return decoded.has_value();
#endif
}

fs::path RootPath(const std::wstring& root) { return ToFsPath(root); }

// The file system path of a listed file under the root.
fs::path LocalFile(const fs::path& root, const std::wstring& rel) { return root / ToFsPath(rel); }

// --- hashing with progress --------------------------------------------------

struct FileCloser {
  // The deleter lets the unique_ptr in Hash close the file on every return path.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Windows opens the path through its wide form; other systems open the native narrow bytes.
std::FILE* OpenForReading(const fs::path& p) {
#ifdef _WIN32
  return _wfopen(p.c_str(), L"rb");
#else
  return std::fopen(p.c_str(), "rb");
#endif
}

// Hashes file after file with one read buffer and writes a progress line at
// most every half second.
class Hasher {
 public:
  // The two totals are used only in the progress text. The pacer starts at m_start, so the first
  // progress line comes no earlier than 0.5 s in.
  Hasher(IToolOutput& out, std::uint64_t totalFiles, std::uint64_t totalBytes)
      : m_out(out),
        m_start(ProgressPacer::Clock::now()),
        m_pacer(m_start),
        m_totalFiles(totalFiles),
        m_totalBytes(totalBytes) {}

  // False when the nothrow allocation of the read buffer failed. Callers check this before
  // hashing, and Hash returns nullopt when it is false.
  bool Ready() const { return m_buffer != nullptr; }

  // The digest text of the whole file. The same MD5 as Md5File, read in
  // chunks so progress is shown inside large files; unlike Md5File, a read
  // error fails instead of giving the digest of the bytes read so far.
  // `expectedSize`: the size found when the folder was walked; a file that
  // has grown or shrunk since then fails.
  std::optional<std::string> Hash(const fs::path& path, std::optional<std::uint64_t> expectedSize) {
    std::error_code ec;
    // A folder is turned away before it is opened, so it can never produce a digest.
    if (!Ready() || fs::is_directory(path, ec)) return std::nullopt;
    std::unique_ptr<std::FILE, FileCloser> file(OpenForReading(path));
    if (!file) return std::nullopt;
    // Reads already go through m_buffer in kMd5ReadBufferSize chunks, so stdio's own buffer would
    // only add a second copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    Md5Context ctx;
    Md5Init(ctx);
    std::uint64_t read = 0;
    for (;;) {
      const std::size_t got = std::fread(m_buffer.get(), 1, kMd5ReadBufferSize, file.get());
      if (got != 0) {
        Md5Update(ctx, m_buffer.get(), got);
        read += got;
        m_bytes += got;
        Tick();
      }
      // A short read ends the loop, whether at end of file or on an error; ferror below tells the
      // two apart. A file whose size is an exact multiple of the buffer takes one more fread,
      // which returns 0.
      if (got < kMd5ReadBufferSize) break;
    }
    const bool failed = std::ferror(file.get()) != 0;
    // The file counts as done even when it fails. The final Tick lets the progress line show it.
    ++m_files;
    Tick();
    // With an expected size of 1000 and 900 bytes read, no digest is returned. Verify passes
    // nullopt, so any length is accepted there.
    if (failed || (expectedSize && *expectedSize != read)) return std::nullopt;
    unsigned char digest[16];
    Md5Final(ctx, digest);
    return HexText(digest);
  }

  // Keeps the file count in step with totalFiles when verify passes over a missing file.
  void CountSkipped() { ++m_files; }
  std::uint64_t bytes() const { return m_bytes; }
  double seconds() const { return SecondsSince(m_start); }

 private:
  void Tick() {
    if (m_pacer.Due(ProgressPacer::Clock::now())) {
      m_out.Progress(ProgressText(m_files, m_totalFiles, m_bytes, m_totalBytes, seconds()));
    }
  }

  IToolOutput& m_out;
  // The nothrow form leaves a null pointer when allocation fails instead of throwing; Ready
  // reports this.
  std::unique_ptr<unsigned char[]> m_buffer{new (std::nothrow) unsigned char[kMd5ReadBufferSize]};
  // Declared before m_pacer: members are initialized in declaration order, so the pacer's
  // initializer reads a value that is already set.
  ProgressPacer::Clock::time_point m_start;
  ProgressPacer m_pacer;
  std::uint64_t m_totalFiles;
  std::uint64_t m_totalBytes;
  std::uint64_t m_files = 0;
  std::uint64_t m_bytes = 0;
};

// --- make --------------------------------------------------------------------

struct WalkResult {
  std::vector<ListedFile> files;
  // Every reason the set cannot be written; make writes nothing when this is non-empty.
  std::vector<std::wstring> refusals;
};

// weakly_canonical resolves the parts of each path that exist. Any error makes the answer false,
// so an uncertain match leaves the file listed.
bool SamePath(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(a, ec1);
  const fs::path cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// Whether a walked file is left out of the set: the manifests themselves and
// the downloader's partial files and digest sidecars.
bool IsSkipped(const fs::path& full, const std::wstring& name, bool atRoot, const fs::path& outDir) {
  // .tmp and .des files are left out at any depth and in any letter case.
  if (EndsWithNoCase(name, L".tmp") || EndsWithNoCase(name, L".des")) return true;
  const std::wstring lower = AsciiLower(name);
  if (lower != kUpdateName && lower != kSetupName) return false;
  if (atRoot) return true;
  // Manifests written into a folder inside the root from an earlier run.
  return SamePath(full, outDir / fs::path(lower == kUpdateName ? kUpdateName : kSetupName));
}

// Collects every listable regular file under the root, with its backslash path, its ANSI form and
// its size, plus a refusal for each name it cannot list. The files are then sorted, and Windows
// name collisions are added as refusals.
WalkResult Walk(const fs::path& root, const fs::path& outDir) {
  WalkResult r;
  std::error_code ec;
  // No directory options are given, so linked folders are not descended into. If the root cannot
  // be opened, the result holds only a refusal.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) {
    r.refusals.push_back(L"cannot read the folder " + Quoted(DisplayName(root)));
    return r;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // An error while moving to the next entry stops the walk; it is reported after the loop.
    if (ec) break;
    const fs::path full = it->path();
    // root\a\b.txt gives the parts "a" and "b.txt", which are joined into rel "a\b.txt".
    const fs::path relFs = full.lexically_relative(root);
    std::wstring rel;
    std::wstring bad;
    for (const fs::path& part : relFs) {
      std::wstring w;
      if (!ComponentToWide(part, w)) {
        bad = L"the name is not valid UTF-8";
        break;
      }
      // A Linux name may hold a backslash, which the manifest would read as a folder.
      if (w.find(L'\\') != std::wstring::npos || w.find(L'/') != std::wstring::npos) {
        bad = L"a name holds a backslash";
        break;
      }
      if (!rel.empty()) rel.push_back(L'\\');
      rel += w;
    }
    if (!bad.empty()) {
      // Refused once; nothing inside such a folder is looked at.
      r.refusals.push_back(bad + L": " + Quoted(DisplayName(relFs)));
      // When the entry is a folder its contents are not walked, so one refusal covers the whole
      // folder.
      it.disable_recursion_pending();
      continue;
    }

    std::error_code sec;
    // symlink_status does not follow links. A real folder is walked into but is not listed itself.
    const fs::file_status own = it->symlink_status(sec);
    if (fs::is_directory(own)) continue;
    // status follows the link. A link to a folder is refused because the walk never enters it.
    const fs::file_status target = it->status(sec);
    if (fs::is_directory(target)) {
      r.refusals.push_back(L"a link to a folder is not followed: " + Quoted(rel));
      continue;
    }
    const std::wstring name = rel.substr(rel.rfind(L'\\') == std::wstring::npos ? 0 : rel.rfind(L'\\') + 1);
    // Depth 0 means the entry sits directly in the root.
    if (IsSkipped(full, name, it.depth() == 0, outDir)) continue;
    // Comes after the skip test, so skipped names are never refused. Special files and links whose
    // target cannot be found are refused here.
    if (!fs::is_regular_file(target)) {
      r.refusals.push_back(L"not a regular file: " + Quoted(rel));
      continue;
    }
    const std::wstring why = RefusalReason(rel);
    if (!why.empty()) {
      r.refusals.push_back(why + L": " + Quoted(rel));
      continue;
    }
    ListedFile f;
    f.rel = rel;
    // RefusalReason returned empty, which includes WideToAnsi succeeding, so the optional holds a
    // value.
    f.ansi = *WideToAnsi(rel);
    const auto size = fs::file_size(full, sec);
    if (sec) {
      r.refusals.push_back(L"cannot read the size of " + Quoted(rel));
      continue;
    }
    f.size = static_cast<std::uint64_t>(size);
    r.files.push_back(std::move(f));
  }
  if (ec) r.refusals.push_back(L"cannot read the folder " + Quoted(DisplayName(root)) + L" to the end");

  // Sorting makes the manifest order independent of the order in which the system returns
  // directory entries.
  std::sort(r.files.begin(), r.files.end(),
            [](const ListedFile& a, const ListedFile& b) { return RelativePathLess(a.rel, b.rel); });

  // Names that are one on Windows: "A.txt" and "a.txt", "x" and "x.", a file
  // and a folder. The downloader would write one over the other.
  std::map<std::wstring, std::wstring> fileKeys;
  std::set<std::wstring> folderKeys;
  for (const ListedFile& f : r.files) {
    const std::wstring key = WindowsKey(f.rel);
    auto [at, fresh] = fileKeys.emplace(key, f.rel);
    if (!fresh) {
      r.refusals.push_back(L"the same file on Windows as " + Quoted(at->second) + L": " + Quoted(f.rel));
    }
    for (std::size_t i = key.find(L'\\'); i != std::wstring::npos; i = key.find(L'\\', i + 1)) {
      // "a\b\c.txt" adds the folder keys "a" and "a\b".
      folderKeys.insert(key.substr(0, i));
    }
  }
  for (const auto& [key, rel] : fileKeys) {
    // A file key that matches a folder key, such as the file "Data" beside "data\x.bin", is
    // refused.
    if (folderKeys.count(key) != 0) {
      r.refusals.push_back(L"a folder of the same name on Windows exists beside the file " + Quoted(rel));
    }
  }
  return r;
}

// The bytes go to target + ".tmp" and are then renamed onto the target, so the target holds either
// its old content or the whole new content. On failure the temporary file is removed and `error`
// is set. A later make skips that .tmp name.
bool WriteFileAtomically(const fs::path& target, const std::string& bytes, std::wstring& error) {
  fs::path temp = target;
  temp += ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing inside the check means a failure while flushing on close is caught as well.
    if (f) f.close();
    if (!f) {
      std::error_code ec;
      fs::remove(temp, ec);
      error = L"cannot write " + Quoted(DisplayName(temp));
      return false;
    }
  }
  std::error_code ec;
  // std::filesystem::rename replaces an existing target.
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    error = L"cannot replace " + Quoted(DisplayName(target));
    return false;
  }
  return true;
}

// "bin/setup.exe" becomes "bin\setup.exe", so it can be compared with the paths from the walk.
std::wstring NormalizeSetup(std::wstring setup) {
  std::replace(setup.begin(), setup.end(), L'/', L'\\');
  return setup;
}

// --- verify ------------------------------------------------------------------

struct ManifestLine {
  // The whole line as read, kept so it can be shown in the "unsafe" report.
  std::string bytes;
  // Bytes before the first comma; `rel` is the same text decoded from ANSI.
  std::string relAnsi;
  std::wstring rel;
  std::string digest;  // up to 32 bytes after the comma
};

// Lines as the downloader's reader splits them: at LF, a CR right before
// the LF dropped.
std::optional<std::vector<std::string>> ReadLines(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line, '\n')) {
    // A CR is dropped only when an LF followed. A last line without an LF keeps its CR: "a\r\nb\r"
    // gives {"a", "b\r"}. A final LF adds no empty line.
    if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // End of file and fail at the end are normal; only a bad stream counts as an error.
  if (in.bad()) return std::nullopt;
  return lines;
}

bool IsDigestText(const std::string& d) {
  // Exactly 32 characters from 0 to 9 and a to f; uppercase digits are rejected.
  return d.size() == kDigestChars &&
         std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string TrimBlanks(std::string s) {
  // Only spaces and tabs are trimmed. A string made only of blanks gives an empty result.
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

struct OnlineCheck {
  // Refers to the transport owned by VerifyManifest's unique_ptr, so it must not outlive it.
  IHttpTransport& transport;
  std::string baseUrl;
};

// Asks the server for the file's length first, then for a one-byte range. Each failure adds one
// problem line and returns, so a file gets at most one size line and one range line.
void CheckServed(OnlineCheck& online, const std::wstring& rel, std::uint64_t localSize,
                 std::vector<std::wstring>& problems) {
  const std::wstring url = EntryDownloadUrl(online.baseUrl, rel);
  // A value of all ones left after an OK result is treated as no length reported.
  constexpr std::uint64_t kNoLength = ~std::uint64_t{0};
  std::uint64_t served = kNoLength;
  const DownloadState st = QueryRemoteSize(online.transport, url, served);
  const std::wstring head = L"size: " + rel + L" local " + Decimal(localSize) + L" served ";
  if (st == DownloadNetworkError) {
    problems.push_back(head + L"nothing (no answer or a status other than 200 for " + url + L")");
    return;
  }
  if (st != DownloadOk) {
    problems.push_back(head + L"an unreadable length");
    return;
  }
  if (served == kNoLength) {
    problems.push_back(head + L"no length");
    return;
  }
  if (served != localSize) {
    problems.push_back(head + Decimal(served));
    return;
  }
  // The downloader asks for no range for an empty file.
  if (localSize == 0) return;

  IHttpTransport& t = online.transport;
  // A 5000-byte file expects "bytes 0-0/5000".
  const std::string expected = "bytes 0-0/" + std::to_string(localSize);
  const std::wstring rhead = L"ranges: " + rel + L" ";
  if (!t.OpenGet(NarrowAscii(url), "Range: bytes=0-0\r\n", kDownloadRequestFlags)) {
    problems.push_back(rhead + L"no answer to \"Range: bytes=0-0\"");
    return;
  }
  std::uint32_t status = 0;
  if (!t.StatusCode(status)) {
    problems.push_back(rhead + L"no status for \"Range: bytes=0-0\"");
  } else if (status != 206) {
    problems.push_back(rhead + L"answered " + Decimal(status) + L" to \"Range: bytes=0-0\", not 206");
  } else {
    std::string range;
    if (t.QueryHeader(HttpHeader::ContentRange, range) != HeaderQuery::Present) {
      problems.push_back(rhead + L"206 without Content-Range");
    } else if (TrimBlanks(range) != expected) {
      problems.push_back(rhead + L"Content-Range " + Quoted(Widen(TrimBlanks(range))) + L", expected " +
                         Quoted(Widen(expected)));
    }
  }
  // Reached on every path after a successful OpenGet, so each request that was opened is closed.
  t.Close();
}

// --- command line --------------------------------------------------------------

struct ParsedArgs {
  std::map<std::wstring, std::wstring> values;
  std::set<std::wstring> flags;
  std::wstring error;
};

// Starts at index 1, skipping the command word. "--root DIR" and "--root=DIR" are both accepted;
// the "=" form is split only when the argument starts with "--". The word after a valued name is
// always taken as its value, so "--root --setup" sets root to "--setup". A flag given "=value" and
// a valued name given twice are errors, while a repeated flag is allowed. The first error is
// returned at once.
ParsedArgs ParseOptions(const std::vector<std::wstring>& args, const std::set<std::wstring>& valued,
                        const std::set<std::wstring>& flagged) {
  ParsedArgs p;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::wstring name = args[i];
    std::optional<std::wstring> value;
    if (const auto eq = name.find(L'='); name.rfind(L"--", 0) == 0 && eq != std::wstring::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (valued.count(name) != 0) {
      if (!value) {
        if (i + 1 >= args.size()) {
          p.error = name + L" needs a value";
          return p;
        }
        value = args[++i];
      }
      if (p.values.count(name) != 0) {
        p.error = name + L" is given twice";
        return p;
      }
      p.values[name] = *value;
    } else if (flagged.count(name) != 0 && !value) {
      p.flags.insert(name);
    } else {
      p.error = L"unknown argument " + Quoted(args[i]);
      return p;
    }
  }
  return p;
}

// The message and then the usage lines go to standard error; the result is exit code 2.
int UsageError(IToolOutput& out, const std::wstring& message) {
  out.Error(L"cvmanifest: " + message);
  for (const std::wstring& line : UsageText()) out.Error(line);
  return kToolRefused;
}

}  // namespace

// --- public helpers ------------------------------------------------------------

bool ProgressPacer::Due(Clock::time_point now) {
  // With the pacer started at time t, a call at t+0.4 s returns false. A call at t+0.5 s returns
  // true and moves m_last, so the next line is due at t+1.0 s.
  if (now - m_last < kInterval) return false;
  m_last = now;
  return true;
}

std::wstring ProgressText(std::uint64_t files, std::uint64_t totalFiles, std::uint64_t bytes,
                          std::uint64_t totalBytes, double seconds) {
  return L"hashed " + Decimal(files) + L"/" + Decimal(totalFiles) + L" files, " + Fixed1(MegaBytes(bytes)) +
         L"/" + Fixed1(MegaBytes(totalBytes)) + L" MB, " + Rate(bytes, seconds);
}

bool RelativePathLess(const std::wstring& a, const std::wstring& b) {
  const std::vector<std::wstring> pa = SplitRelative(a);
  const std::vector<std::wstring> pb = SplitRelative(b);
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end(),
                                      [](const std::wstring& x, const std::wstring& y) {
                                        return std::lexicographical_compare(
                                            x.begin(), x.end(), y.begin(), y.end(), [](wchar_t p, wchar_t q) {
                                              // Comparing code units as unsigned 32-bit values
                                              // gives the same order whatever the signedness and
                                              // width of wchar_t.
                                              return static_cast<std::uint32_t>(p) < static_cast<std::uint32_t>(q);
                                            });
                                      });
}

// The checks run in order and the first reason found is returned. The ANSI test requires an exact
// round trip: a name that does not come back the same from the code page is refused.
std::wstring RefusalReason(const std::wstring& rel) {
  if (rel.find(L',') != std::wstring::npos) return L"a comma cannot stand in a manifest path";
  if (!IsSafeRelativePath(rel)) return L"the downloader refuses this name";
  const std::optional<std::string> ansi = WideToAnsi(rel);
  if (!ansi || AnsiToWide(*ansi) != rel) return L"the ANSI code page (GBK) cannot express this name";
  for (const std::wstring& part : SplitRelative(rel)) {
    if (IsDeviceName(part)) return L"a Windows device name cannot be a file";
  }
  return {};
}

std::vector<std::wstring> UsageText() {
  return {
      L"usage:",
      L"  cvmanifest make   --root DIR --base-url URL --setup REL [--out DIR]",
      L"  cvmanifest verify --root DIR --manifest FILE [--base-url URL | --online]",
      L"exit codes: 0 done, 1 problems found, 2 refused or failed",
  };
}

// --- make ----------------------------------------------------------------------

int MakeManifests(const MakeOptions& options, IToolOutput& out) {
  // The required options are checked first, each as a usage error.
  if (options.root.empty()) return UsageError(out, L"--root is missing");
  if (options.baseUrl.empty()) return UsageError(out, L"--base-url is missing");
  if (options.setup.empty()) return UsageError(out, L"--setup is missing");

  const fs::path root = RootPath(options.root);
  // With no --out, both manifests go into the root itself.
  const fs::path outDir = options.outDir.empty() ? root : ToFsPath(options.outDir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out.Error(L"cvmanifest: " + Quoted(options.root) + L" is not a folder; nothing written");
    return kToolRefused;
  }

  // Every refusal is collected before any of them is printed, so one run shows them all.
  std::vector<std::wstring> refusals;
  if (options.baseUrl.find_first_of(L"\r\n") != std::wstring::npos) {
    refusals.push_back(L"the base URL holds a line end");
  }
  const std::optional<std::string> baseAnsi = WideToAnsi(options.baseUrl);
  if (!baseAnsi) refusals.push_back(L"the ANSI code page (GBK) cannot express the base URL");

  const std::wstring setup = NormalizeSetup(options.setup);
  WalkResult walk = Walk(root, outDir);
  refusals.insert(refusals.end(), walk.refusals.begin(), walk.refusals.end());

  const bool setupListed = std::any_of(walk.files.begin(), walk.files.end(),
                                       [&](const ListedFile& f) { return f.rel == setup; });
  // The match is exact and case-sensitive after "/" becomes "\": "Setup.exe" does not match a
  // listed "setup.exe".
  if (!setupListed) refusals.push_back(L"the installer " + Quoted(setup) + L" is not a file of the set");

  if (!refusals.empty()) {
    for (const std::wstring& r : refusals) out.Error(L"refused: " + r);
    out.Error(L"cvmanifest: nothing written");
    return kToolRefused;
  }
  // baseUrl is not empty here, since the check above returned for an empty one.
  if (options.baseUrl.back() != L'/') {
    out.Error(L"warning: the base URL does not end in \"/\"; each address is the base URL followed directly by the path");
  }

  std::uint64_t totalBytes = 0;
  // The total is used only for the progress text.
  for (const ListedFile& f : walk.files) totalBytes += f.size;
  Hasher hasher(out, walk.files.size(), totalBytes);
  if (!hasher.Ready()) {
    out.Error(L"cvmanifest: out of memory; nothing written");
    return kToolRefused;
  }

  // baseAnsi holds a value: a failed conversion added a refusal, and that returned above.
  std::string update = "1\r\n" + *baseAnsi + "\r\n";
  for (const ListedFile& f : walk.files) {
    // Passing the size from the walk makes any file that changed in between stop the run.
    const std::optional<std::string> digest = hasher.Hash(LocalFile(root, f.rel), f.size);
    if (!digest) {
      out.Error(L"refused: cannot read " + Quoted(f.rel) + L" whole (or it changed while it was read)");
      out.Error(L"cvmanifest: nothing written");
      return kToolRefused;
    }
    update += f.ansi + "," + *digest + "\r\n";
  }

  // The error from this call is not checked. If the folder does not exist, the write that follows
  // fails and is reported.
  fs::create_directories(outDir, ec);
  std::wstring error;
  // update.txt is written first. If setup.txt then cannot be written, the new update.txt is
  // already in place.
  if (!WriteFileAtomically(outDir / fs::path(kUpdateName), update, error) ||
      !WriteFileAtomically(outDir / fs::path(kSetupName), *WideToAnsi(setup), error)) {
    out.Error(L"cvmanifest: " + error);
    return kToolRefused;
  }
  const double seconds = hasher.seconds();
  out.Line(L"wrote update.txt and setup.txt to " + DisplayName(outDir) + L": " + Decimal(walk.files.size()) +
           L" files, " + Decimal(hasher.bytes()) + L" bytes hashed in " + Fixed1(seconds) + L" s, " +
           Rate(hasher.bytes(), seconds));
  return kToolOk;
}

// --- verify --------------------------------------------------------------------

int VerifyManifest(const VerifyOptions& options, IToolOutput& out) {
  if (options.root.empty()) return UsageError(out, L"--root is missing");
  if (options.manifest.empty()) return UsageError(out, L"--manifest is missing");
  const fs::path root = RootPath(options.root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out.Error(L"cvmanifest: " + Quoted(options.root) + L" is not a folder");
    return kToolRefused;
  }
  const std::optional<std::vector<std::string>> lines = ReadLines(ToFsPath(options.manifest));
  if (!lines) {
    out.Error(L"cvmanifest: cannot read " + Quoted(options.manifest));
    return kToolRefused;
  }

  std::vector<std::wstring> problems;
  // Each problem is counted and printed at once, in the order it is found.
  auto report = [&](const std::wstring& p) {
    problems.push_back(p);
    out.Line(p);
  };

  // Only the first character is checked, so "10" passes as well.
  if (lines->empty() || (*lines)[0].empty() || (*lines)[0][0] != '1') {
    report(L"service: line 1 does not begin with \"1\"; the downloader shows maintenance");
  }
  const std::string manifestBase = lines->size() > 1 ? (*lines)[1] : std::string();

  // --base-url wins over --online. It is converted to ANSI if it can be, otherwise to UTF-8. With
  // neither option, baseUrl stays empty and the server is not checked.
  std::string baseUrl;
  if (!options.baseUrl.empty()) {
    const std::optional<std::string> ansi = WideToAnsi(options.baseUrl);
    baseUrl = ansi ? *ansi : WideToUtf8(options.baseUrl);
  } else if (options.online) {
    if (manifestBase.empty()) {
      out.Error(L"cvmanifest: the manifest names no base URL on line 2");
      return kToolRefused;
    }
    baseUrl = manifestBase;
  }

  // The entries the downloader would take, in order.
  std::vector<ManifestLine> entries;
  std::map<std::wstring, std::wstring> keys;
  // Entries start on the third line. Lines without a comma are skipped and not reported.
  for (std::size_t i = 2; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    ManifestLine e;
    e.bytes = line;
    e.relAnsi = line.substr(0, comma);
    e.rel = AnsiToWide(e.relAnsi);
    // At most 32 bytes are taken. "a.txt,abc" gives "abc", which then fails IsDigestText, and text
    // after the 32nd character is ignored.
    e.digest = line.substr(comma + 1, kDigestChars);
    std::wstring why;
    if (!IsSafeRelativePath(e.rel)) {
      why = L"the downloader passes over this line";
    } else if (const std::optional<std::string> back = WideToAnsi(e.rel); !back || *back != e.relAnsi) {
      why = L"the path is not text of the ANSI code page (GBK)";
    } else {
      why = RefusalReason(e.rel);
    }
    if (!why.empty()) {
      report(L"unsafe: " + AnsiToWide(line) + L" (" + why + L")");
      continue;
    }
    // The first path with a Windows key is kept, and later lines with the same key are reported.
    auto [at, fresh] = keys.emplace(WindowsKey(e.rel), e.rel);
    if (!fresh) {
      report(L"duplicate: " + e.rel + L" (the same file on Windows as " + at->second + L")");
      continue;
    }
    if (!IsDigestText(e.digest)) {
      report(L"digest: " + e.rel + L" listed " + Quoted(AnsiToWide(e.digest)) +
             L" is not 32 lowercase hexadecimal digits");
      continue;
    }
    entries.push_back(std::move(e));
  }

  // Sizes are read before hashing so the progress text has a total. A missing or non-regular file
  // gets nullopt.
  std::vector<std::optional<std::uint64_t>> sizes;
  std::uint64_t totalBytes = 0;
  for (const ManifestLine& e : entries) {
    const fs::path p = LocalFile(root, e.rel);
    std::optional<std::uint64_t> size;
    std::error_code sec;
    if (fs::is_regular_file(p, sec)) {
      const auto n = fs::file_size(p, sec);
      if (!sec) size = static_cast<std::uint64_t>(n);
    }
    if (size) totalBytes += *size;
    sizes.push_back(size);
  }

  std::unique_ptr<IHttpTransport> transport;
  std::optional<OnlineCheck> online;
  // A transport is created only when there is a server to check.
  if (!baseUrl.empty()) {
    transport = MakeHttpTransport();
    online.emplace(OnlineCheck{*transport, baseUrl});
  }

  Hasher hasher(out, entries.size(), totalBytes);
  if (!hasher.Ready()) {
    out.Error(L"cvmanifest: out of memory");
    return kToolRefused;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestLine& e = entries[i];
    if (!sizes[i]) {
      // A missing file is still counted, so the progress count reaches the total.
      hasher.CountSkipped();
      report(L"missing: " + e.rel);
      continue;
    }
    // No expected size here, so a file of any length is hashed.
    const std::optional<std::string> digest = hasher.Hash(LocalFile(root, e.rel), std::nullopt);
    if (!digest) {
      report(L"unreadable: " + e.rel);
    } else if (CompareDigest(digest->c_str(), e.digest.c_str()) != 0) {
      report(L"digest: " + e.rel + L" local " + Widen(*digest) + L" listed " + Widen(e.digest));
    }
    // The server is checked even after a digest mismatch or a read failure, using the local size.
    if (online) {
      std::vector<std::wstring> served;
      CheckServed(*online, e.rel, *sizes[i], served);
      for (const std::wstring& p : served) report(p);
    }
  }

  const double seconds = hasher.seconds();
  out.Line(L"verified " + Decimal(entries.size()) + L" files" + (online ? L" and their addresses" : L"") + L", " +
           Decimal(hasher.bytes()) + L" bytes hashed in " + Fixed1(seconds) + L" s, " +
           Rate(hasher.bytes(), seconds) + L": " + Decimal(problems.size()) + L" problem" +
           (problems.size() == 1 ? L"" : L"s"));
  // Any problem line, including maintenance and unsafe lines, gives exit code 1.
  return problems.empty() ? kToolOk : kToolProblems;
}

// --- command line --------------------------------------------------------------

int RunManifestTool(const std::vector<std::wstring>& args, IToolOutput& out) {
  // args[0] is the command word.
  if (args.empty()) return UsageError(out, L"no command given");
  const std::wstring& command = args[0];
  if (command == L"help" || command == L"--help" || command == L"-h") {
    // Help goes to standard output and exits 0, unlike a usage error.
    for (const std::wstring& line : UsageText()) out.Line(line);
    return kToolOk;
  }
  if (command == L"make") {
    const ParsedArgs p = ParseOptions(args, {L"--root", L"--base-url", L"--setup", L"--out"}, {});
    if (!p.error.empty()) return UsageError(out, p.error);
    // A missing option becomes an empty string, which MakeManifests reports as missing.
    auto get = [&](const wchar_t* name) {
      const auto it = p.values.find(name);
      return it == p.values.end() ? std::wstring() : it->second;
    };
    return MakeManifests({get(L"--root"), get(L"--base-url"), get(L"--setup"), get(L"--out")}, out);
  }
  if (command == L"verify") {
    // Only verify has a flag, --online; make accepts none.
    const ParsedArgs p = ParseOptions(args, {L"--root", L"--manifest", L"--base-url"}, {L"--online"});
    if (!p.error.empty()) return UsageError(out, p.error);
    auto get = [&](const wchar_t* name) {
      const auto it = p.values.find(name);
      return it == p.values.end() ? std::wstring() : it->second;
    };
    return VerifyManifest({get(L"--root"), get(L"--manifest"), get(L"--base-url"), p.flags.count(L"--online") != 0},
                          out);
  }
  return UsageError(out, L"unknown command " + Quoted(command));
}

}  // namespace cv
