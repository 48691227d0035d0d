#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../signature_test_vector.h"
#include "manifest/manifest.h"
#include "manifest/manifest_signature.h"
#include "hash/md5.h"
#include "patch/block_map.h"
#include "platform/text_encoding.h"
#include "test_server.h"
#include "test_server_process.h"
#include "tools/cvmanifest/block_maps.h"
#include "tools/cvmanifest/command_line.h"
#include "tools/cvmanifest/make_manifests.h"
#include "tools/cvmanifest/signing.h"
#include "tools/cvmanifest/tool_output.h"
#include "tools/cvmanifest/verify_manifest.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr char kMd5Empty[] = "d41d8cd98f00b204e9800998ecf8427e";
constexpr char kMd5Abc[] = "900150983cd24fb0d6963f7d28e17f72";
constexpr char kMd5Hello[] = "5d41402abc4b2a76b9719d911017c592";

// GBK bytes of 数据 and 图.
constexpr char kGbkData[] = "\xca\xfd\xbe\xdd";
constexpr char kGbkPicture[] = "\xcd\xbc";

std::string Utf8(const std::wstring& w) { return WideToUtf8(w); }

std::wstring Wide(const std::string& utf8) {
  std::optional<std::wstring> w = Utf8ToWide(utf8);
  EXPECT_TRUE(w.has_value()) << utf8;
  return w.value_or(std::wstring());
}

class RecordingOutput final : public IToolOutput {
 public:
  void Line(const std::wstring& text) override { lines.push_back(Utf8(text)); }
  void Error(const std::wstring& text) override { errors.push_back(Utf8(text)); }
  void Progress(const std::wstring& text) override { progress.push_back(Utf8(text)); }

  // Every line that starts with `prefix`.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += "out: " + l + "\n";
    for (const auto& l : errors) s += "err: " + l + "\n";
    return s;
  }

  std::vector<std::string> lines, errors, progress;
};

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A temporary folder with a game tree ("/" separated UTF-8 names) in "tree".
class ToolFolder {
 public:
  ToolFolder() : m_base(cvtest::MakeTempFolder("manifest-tool")) { fs::create_directories(tree()); }
  ~ToolFolder() {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  fs::path tree() const { return m_base / "tree"; }
  fs::path base() const { return m_base; }
  std::wstring treeW() const { return Wide(tree().native()); }

  void Add(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, bytes] : files) WriteBytes(tree() / name, bytes);
  }

 private:
  fs::path m_base;
};

// The small game: nested folders, a Chinese name, zero-byte files, and files
// that are no part of the set.
const std::map<std::string, std::string> kGame = {
    {"Setup.exe", "abc"},
    {"a.txt", "hello"},
    {"a/z.txt", ""},
    {"数据/图.png", "abc"},
    {"数据/sub/empty.bin", ""},
    {"数据/update.txt", "hello"},  // only the root's manifests are left out
    // Left out: the manifests of an earlier run, partial files and sidecars.
    {"update.txt", "1\r\nold\r\n"},
    {"SETUP.TXT", "old"},
    {"x.tmp", "partial"},
    {"数据/图.png.DES", kMd5Abc},
};

int Make(const ToolFolder& f, RecordingOutput& out, const std::wstring& setup = L"Setup.exe",
         const std::wstring& outDir = L"", const std::wstring& baseUrl = L"http://h/game/") {
  return MakeManifests({f.treeW(), baseUrl, setup, outDir}, out);
}

TEST(ManifestToolMake, WritesExactManifestsInFolderOrder) {
  ToolFolder f;
  f.Add(kGame);
  RecordingOutput out;
  ASSERT_EQ(Make(f, out), kToolOk) << out.All();

  const std::string expected = "1\r\nhttp://h/game/\r\n"
                               "Setup.exe,"s + kMd5Abc + ",3\r\n" +
                               "a\\z.txt," + kMd5Empty + ",0\r\n" +
                               "a.txt," + kMd5Hello + ",5\r\n" +
                               kGbkData + "\\sub\\empty.bin," + kMd5Empty + ",0\r\n" +
                               kGbkData + "\\update.txt," + kMd5Hello + ",5\r\n" +
                               kGbkData + "\\" + kGbkPicture + ".png," + kMd5Abc + ",3\r\n";
  EXPECT_EQ(ReadBytes(f.tree() / "update.txt"), expected);
  EXPECT_EQ(ReadBytes(f.tree() / "setup.txt"), "Setup.exe");
  EXPECT_EQ(ReadBytes(f.tree() / "SETUP.TXT"), "old");  // a separate file natively; never read
  EXPECT_FALSE(fs::exists(f.tree() / "update.txt.tmp"));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("6 files"), std::string::npos) << out.lines[0];

  // A second run over its own output gives the same bytes.
  RecordingOutput again;
  ASSERT_EQ(Make(f, again), kToolOk) << again.All();
  EXPECT_EQ(ReadBytes(f.tree() / "update.txt"), expected);
}

TEST(ManifestToolMake, DownloaderReadsBackTheSameFilesAndDigests) {
  ToolFolder f;
  f.Add(kGame);
  const fs::path outDir = f.base() / "published";
  RecordingOutput out;
  ASSERT_EQ(Make(f, out, L"数据/图.png", Wide(outDir.native())), kToolOk) << out.All();
  EXPECT_FALSE(fs::exists(f.tree() / "setup.txt"));  // --out elsewhere leaves the root alone

  UpdateManifestReader reader;
  ASSERT_TRUE(reader.Open(Wide((outDir / "update.txt").native())));
  ASSERT_TRUE(reader.ReadServiceFlag());
  EXPECT_EQ(reader.ReadBaseUrl(), "http://h/game/");
  std::vector<std::wstring> rels;
  UpdateManifestReader::Entry e;
  while (reader.NextEntry(e)) {
    rels.push_back(e.relWide);
    // The digest the check computes for the same file.
    unsigned char digest[16] = {};
    Md5Context ctx;
    ASSERT_EQ(Md5File(f.treeW() + L"\\" + e.relWide, ctx, digest), 0) << Utf8(e.relWide);
    char text[33];
    DigestToHex(digest, text);
    EXPECT_EQ(std::string(e.digest), std::string(text)) << Utf8(e.relWide);
    // And the size the check takes instead of asking the server.
    std::wstring unixRel = e.relWide;
    std::replace(unixRel.begin(), unixRel.end(), L'\\', L'/');
    EXPECT_EQ(e.size, std::optional<std::uint64_t>(fs::file_size(f.tree() / Utf8(unixRel)))) << Utf8(e.relWide);
  }
  EXPECT_EQ(rels, (std::vector<std::wstring>{L"Setup.exe", L"a\\z.txt", L"a.txt", L"数据\\sub\\empty.bin",
                                             L"数据\\update.txt", L"数据\\图.png"}));
  EXPECT_EQ(ReadBytes(outDir / "setup.txt"), kGbkData + "\\"s + kGbkPicture + ".png");
  EXPECT_EQ(ReadSetupFile(Wide((outDir / "setup.txt").native())), std::optional<std::wstring>(L"数据\\图.png"));
}

TEST(ManifestToolMake, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;  // added to a valid tree
    std::wstring setup;
    std::wstring baseUrl;
    std::string message;  // part of a refusal
  };
  // clang-format off
  const Case cases[] = {
    {"comma", {{"a,b.txt", "x"}}, L"Setup.exe", L"http://h/", "a comma cannot stand in a manifest path: \"a,b.txt\""},
    {"comma in a folder", {{"d,e/f.txt", "x"}}, L"Setup.exe", L"http://h/", "comma"},
    {"emoji outside GBK", {{"\xF0\x9F\x98\x80.txt", "x"}}, L"Setup.exe", L"http://h/", "cannot express this name: \"\xF0\x9F\x98\x80.txt\""},
    {"setup not in the set", {}, L"missing.exe", L"http://h/", "the installer \"missing.exe\" is not a file of the set"},
    {"setup is a skipped partial file", {{"run.tmp", "x"}}, L"run.tmp", L"http://h/", "not a file of the set"},
    {"colon the downloader refuses", {{"a:b.txt", "x"}}, L"Setup.exe", L"http://h/", "the downloader refuses this name: \"a:b.txt\""},
    {"backslash inside a name", {{"a\\b.txt", "x"}}, L"Setup.exe", L"http://h/", "a name holds a backslash"},
    {"not UTF-8", {{"\xff.bin", "x"}}, L"Setup.exe", L"http://h/", "not valid UTF-8: \"\\xFF.bin\""},
    {"case collision", {{"Data/A.txt", "x"}, {"Data/a.txt", "y"}}, L"Setup.exe", L"http://h/", "the same file on Windows as"},
    // "x." is "x" on Windows: the downloader passes over such a name itself.
    {"trailing dot", {{"x", "x"}, {"x.", "y"}}, L"Setup.exe", L"http://h/", "Windows drops a dot or blank at the end of a name, so the downloader passes over it: \"x.\""},
    {"trailing blank in a folder", {{"d /f.txt", "x"}}, L"Setup.exe", L"http://h/", "Windows drops a dot or blank"},
    {"case collision beyond ASCII", {{"Ω.txt", "x"}, {"ω.txt", "y"}}, L"Setup.exe", L"http://h/", "the same file on Windows as"},
    {"file beside a folder of its name", {{"data", "x"}, {"Data/f", "y"}}, L"Setup.exe", L"http://h/", "a folder of the same name"},
    {"device name", {{"sub/nul.txt", "x"}}, L"Setup.exe", L"http://h/", "device name"},
    {"line end in the base URL", {}, L"Setup.exe", L"http://h/\r\nx", "the base URL holds a line end"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder f;
    f.Add({{"Setup.exe", "abc"}, {"a.txt", "hello"}});
    f.Add(c.extra);
    // Manifests of an earlier run stay as they were.
    WriteBytes(f.tree() / "update.txt", "earlier");
    RecordingOutput out;
    EXPECT_EQ(Make(f, out, c.setup, L"", c.baseUrl), kToolRefused);
    EXPECT_EQ(ReadBytes(f.tree() / "update.txt"), "earlier");
    EXPECT_FALSE(fs::exists(f.tree() / "setup.txt"));
    EXPECT_FALSE(fs::exists(f.tree() / "update.txt.tmp"));
    const bool named = std::any_of(out.errors.begin(), out.errors.end(), [&](const std::string& e) {
      return e.rfind("refused: ", 0) == 0 && e.find(c.message) != std::string::npos;
    });
    EXPECT_TRUE(named) << out.All();
    EXPECT_TRUE(out.lines.empty()) << out.All();
  }
}

// The downloader's own files in a folder made from a downloaded copy are no
// part of the set: its digest record at the root and the update record of a
// listed file. Under another name, or in a folder, they are game files.
TEST(ManifestToolMake, LeavesOutTheDownloadersOwnFiles) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}, {"cvdigest.dat", "cvdigest 2\n"}, {"CvDigest.DAT", "x"}, {"sub/cvdigest.dat", "hello"},
         {"big.pak", "hello"}, {"BIG.PAK.dlt", "ranges"}, {"lone.dlt", "abc"}});
  RecordingOutput out;
  ASSERT_EQ(Make(f, out), kToolOk) << out.All();
  EXPECT_EQ(ReadBytes(f.tree() / "update.txt"), "1\r\nhttp://h/game/\r\n"
                                                "Setup.exe,"s + kMd5Abc + ",3\r\n" +
                                                "big.pak," + kMd5Hello + ",5\r\n" +
                                                "lone.dlt," + kMd5Abc + ",3\r\n" +
                                                "sub\\cvdigest.dat," + kMd5Hello + ",5\r\n");
  EXPECT_EQ(std::count_if(out.errors.begin(), out.errors.end(),
                          [](const std::string& e) {
                            return e.rfind("note: left out \"BIG.PAK.dlt\": the downloader's work file", 0) == 0;
                          }),
            1)
      << out.All();
  RecordingOutput checked;
  EXPECT_EQ(VerifyManifest({f.treeW(), f.treeW() + L"/update.txt", L"", false}, checked), kToolOk) << checked.All();
}

TEST(ManifestToolMake, EveryRefusalIsListedAtOnce) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}, {"a,1.txt", "x"}, {"b,2.txt", "y"}});
  RecordingOutput out;
  EXPECT_EQ(Make(f, out), kToolRefused);
  EXPECT_EQ(std::count_if(out.errors.begin(), out.errors.end(),
                          [](const std::string& e) { return e.rfind("refused: a comma", 0) == 0; }),
            2)
      << out.All();
}

// --- verify ----------------------------------------------------------------------

// Replaces the first `from` in the file with `to`.
void Replace(const fs::path& p, const std::string& from, const std::string& to) {
  std::string bytes = ReadBytes(p);
  const std::size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  bytes.replace(at, from.size(), to);
  WriteBytes(p, bytes);
}

struct VerifyCase {
  const char* name;
  std::function<void(const ToolFolder&)> change;  // to the tree after make
  std::string extraLines;                          // appended to update.txt
  int code;
  std::vector<std::string> problems;  // exactly these problem lines, in order (prefixes)
};

TEST(ManifestToolVerify, FindsWhatTheDownloaderWouldMeet) {
  // clang-format off
  const VerifyCase cases[] = {
    {"clean tree", nullptr, "", kToolOk, {}},
    {"changed file", [](const ToolFolder& f) { WriteBytes(f.tree() / "a.txt", "hellO"); }, "", kToolProblems,
     {"digest: a.txt local "}},
    {"deleted file", [](const ToolFolder& f) { fs::remove(f.tree() / "数据" / "图.png"); }, "", kToolProblems,
     {"missing: 数据\\图.png"}},
    {"folder in place of a file", [](const ToolFolder& f) { fs::remove(f.tree() / "a.txt"); fs::create_directory(f.tree() / "a.txt"); },
     "", kToolProblems, {"missing: a.txt"}},
    {"lines without a comma are ignored", nullptr, "\r\n# comment\r\nno comma here\r\n", kToolOk, {}},
    {"path leaving the folder", nullptr, "..\\evil.txt,"s + kMd5Abc + "\r\n", kToolProblems,
     {"unsafe: ..\\evil.txt,"s + kMd5Abc + " (the downloader passes over this line)"}},
    {"absolute path", nullptr, "C:\\x.txt,"s + kMd5Abc + "\r\n", kToolProblems, {"unsafe: C:\\x.txt,"}},
    {"bytes that are no GBK text", nullptr, "\xff\xff.txt,"s + kMd5Abc + "\r\n", kToolProblems, {"unsafe: "}},
    {"uppercase digest of another file", nullptr, "Setup2.exe,900150983CD24FB0D6963F7D28E17F72\r\n", kToolProblems,
     {"digest: Setup2.exe listed \"900150983CD24FB0D6963F7D28E17F72\" is not 32 lowercase hexadecimal digits"}},
    {"short digest", nullptr, "b.txt,abc\r\n", kToolProblems, {"digest: b.txt listed \"abc\""}},
    {"listed but absent", nullptr, "new\\b.txt,"s + kMd5Abc + "\r\n", kToolProblems, {"missing: new\\b.txt"}},
    {"same file on Windows listed twice", nullptr, "A.TXT,"s + kMd5Hello + "\r\n", kToolProblems,
     {"duplicate: A.TXT (the same file on Windows as a.txt; the downloader passes over this line)"}},
    {"a second digest for a file", nullptr, "a.txt,"s + kMd5Abc + "\r\n", kToolProblems,
     {"duplicate: a.txt (the same file on Windows as a.txt;"}},
    {"a slash for a backslash", nullptr, kGbkData + "/"s + kGbkPicture + ".png," + kMd5Abc + "\r\n", kToolProblems,
     {"duplicate: 数据/图.png (the same file on Windows as 数据\\图.png;"}},
    {"names the downloader passes over", nullptr,
     "nul.wav,"s + kMd5Abc + "\r\nb.txt.,"s + kMd5Abc + "\r\ncvdigest.dat," + kMd5Abc + "\r\na.txt.tmp," + kMd5Abc +
         "\r\n",
     kToolProblems,
     {"unsafe: nul.wav,"s + kMd5Abc + " (a Windows device name; the downloader passes over this line)",
      "unsafe: b.txt.,"s + kMd5Abc + " (a name that ends in a dot or a blank",
      "unsafe: cvdigest.dat,"s + kMd5Abc + " (one of the downloader's own files;",
      "unsafe: a.txt.tmp,"s + kMd5Abc + " (the downloader's work file of another listed file;"}},
    {"file of another size", [](const ToolFolder& f) { WriteBytes(f.tree() / "a.txt", "hello!"); }, "", kToolProblems,
     {"digest: a.txt local ", "size: a.txt local 6 listed 5"}},
    {"size that is no size", [](const ToolFolder& f) { Replace(f.tree() / "update.txt", ",5\r\n", ",5 bytes\r\n"); },
     "", kToolProblems, {"size: a.txt listed \"5 bytes\" is not a size"}},
    {"wrong size listed", [](const ToolFolder& f) { Replace(f.tree() / "update.txt", ",5\r\n", ",50\r\n"); }, "",
     kToolProblems, {"size: a.txt local 5 listed 50"}},
    {"lines without sizes, as older tools wrote them", [](const ToolFolder& f) {
       for (const char* size : {",0\r\n", ",3\r\n", ",3\r\n", ",5\r\n"}) Replace(f.tree() / "update.txt", size, "\r\n"); },
     "", kToolOk, {}},
  };
  // clang-format on
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder f;
    f.Add({{"Setup.exe", "abc"}, {"a.txt", "hello"}, {"数据/图.png", "abc"}, {"数据/empty.bin", ""}});
    RecordingOutput made;
    ASSERT_EQ(Make(f, made), kToolOk) << made.All();
    if (c.change) c.change(f);
    if (!c.extraLines.empty()) {
      std::ofstream(f.tree() / "update.txt", std::ios::binary | std::ios::app) << c.extraLines;
    }
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), Wide((f.tree() / "update.txt").native()), L"", false}, out), c.code)
        << out.All();
    ASSERT_FALSE(out.lines.empty());
    const std::vector<std::string> problems(out.lines.begin(), out.lines.end() - 1);  // the last is the summary
    ASSERT_EQ(problems.size(), c.problems.size()) << out.All();
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].rfind(c.problems[i], 0), 0u) << problems[i];
    }
    EXPECT_NE(out.lines.back().find(std::to_string(c.problems.size()) + " problem"), std::string::npos)
        << out.lines.back();
  }
}

TEST(ManifestToolVerify, MaintenanceFlagAndUnreadableManifest) {
  ToolFolder f;
  f.Add({{"a.txt", "hello"}});
  WriteBytes(f.tree() / "update.txt", "0\r\nhttp://h/\r\na.txt,"s + kMd5Hello + "\r\n");
  RecordingOutput out;
  EXPECT_EQ(VerifyManifest({f.treeW(), f.treeW() + L"/update.txt", L"", false}, out), kToolProblems);
  EXPECT_EQ(out.Starting("service: ").size(), 1u) << out.All();

  RecordingOutput none;
  EXPECT_EQ(VerifyManifest({f.treeW(), f.treeW() + L"/nothing.txt", L"", false}, none), kToolRefused);
  EXPECT_FALSE(none.errors.empty());
}

// --- block maps --------------------------------------------------------------------

constexpr std::uint64_t kMiB = 1024 * 1024;

// A game whose files lie on both sides of the thresholds: 1 MiB (the least)
// and 4 MiB (the default).
const std::map<std::string, std::string>& MapGame() {
  static const std::map<std::string, std::string> game = {
      {"Setup.exe", "abc"},
      {"below.bin", cvtest::TestContent(kMiB - 1, 2)},
      {"least.bin", cvtest::TestContent(kMiB, 3)},
      {"data/large.pak", cvtest::TestContent(4 * kMiB + 3000, 4)},  // a short last block
  };
  return game;
}

std::vector<std::wstring> MakeArgs(const ToolFolder& f, std::vector<std::wstring> more = {}) {
  std::vector<std::wstring> args = {L"make", L"--root", f.treeW(), L"--base-url", L"http://h/", L"--setup",
                                    L"Setup.exe"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The names of the maps in the tree ("/" separated), in order.
std::vector<std::string> MapsIn(const ToolFolder& f) {
  std::vector<std::string> maps;
  for (const auto& e : fs::recursive_directory_iterator(f.tree())) {
    const std::string rel = e.path().lexically_relative(f.tree()).generic_string();
    if (rel.find(".cvblocks") != std::string::npos) maps.push_back(rel);
  }
  std::sort(maps.begin(), maps.end());
  return maps;
}

bool AnyStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(ManifestToolBlockMaps, WrittenBesideFilesOfAtLeastTheThresholdAndNeverListed) {
  struct Case {
    const char* name;
    std::vector<std::wstring> options;
    std::vector<std::string> maps;
  };
  // clang-format off
  const Case cases[] = {
    {"default threshold", {}, {"data/large.pak.cvblocks"}},
    {"the least threshold", {L"--block-map-min", L"1M"}, {"data/large.pak.cvblocks", "least.bin.cvblocks"}},
    {"the least threshold in bytes", {L"--block-map-min=1048576"}, {"data/large.pak.cvblocks", "least.bin.cvblocks"}},
    {"above every file", {L"--block-map-min", L"5m"}, {}},
    {"no maps", {L"--no-block-maps"}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder f;
    f.Add(MapGame());
    RecordingOutput out;
    ASSERT_EQ(RunManifestTool(MakeArgs(f, c.options), out), kToolOk) << out.All();
    EXPECT_EQ(MapsIn(f), c.maps);
    ASSERT_EQ(out.lines.size(), 1u) << out.All();
    const std::string summary = c.maps.empty() && c.options == std::vector<std::wstring>{L"--no-block-maps"}
                                    ? "; no block maps"
                                    : "; block maps of " + std::to_string(c.maps.size()) + " files of at least ";
    EXPECT_NE(out.lines[0].find(summary), std::string::npos) << out.lines[0];

    // A second run over its own output lists the same files: never a map,
    // never a temporary file.
    const std::string update = ReadBytes(f.tree() / "update.txt");
    EXPECT_EQ(update.find(".cvblocks"), std::string::npos);
    RecordingOutput again;
    ASSERT_EQ(RunManifestTool(MakeArgs(f, c.options), again), kToolOk) << again.All();
    EXPECT_EQ(ReadBytes(f.tree() / "update.txt"), update);
    EXPECT_EQ(MapsIn(f), c.maps);
    EXPECT_TRUE(again.errors.empty()) << again.All();
    RecordingOutput checked;
    EXPECT_EQ(VerifyManifest({f.treeW(), f.treeW() + L"/update.txt", L"", false}, checked), kToolOk)
        << checked.All();
  }
}

// The map, read by the program's own reader, holds the file's length, the
// MD5 update.txt lists, and the sums of every block and sub-block of the
// file's bytes, for any block sizes the options give.
TEST(ManifestToolBlockMaps, MapContentRoundTrips) {
  struct Case {
    const char* name;
    std::vector<std::wstring> options;
    std::uint32_t blockSize, subBlockSize;
  };
  // clang-format off
  const Case cases[] = {
    {"default sizes", {}, kDefaultBlockSize, kDefaultSubBlockSize},
    {"large blocks", {L"--block-size", L"1M", L"--sub-block-size", L"64K"}, 1u << 20, 64u << 10},
    {"the least sizes", {L"--block-size", L"4096", L"--sub-block-size", L"1k"}, 4096, 1024},
    {"blocks below the default sub-block size", {L"--block-size", L"4K"}, 4096, 4096},
    {"one sub-block a block", {L"--block-size", L"16M", L"--sub-block-size", L"16M"}, 16u << 20, 16u << 20},
  };
  // clang-format on
  const std::string bytes = MapGame().at("data/large.pak");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder f;
    f.Add(MapGame());
    RecordingOutput out;
    ASSERT_EQ(RunManifestTool(MakeArgs(f, c.options), out), kToolOk) << out.All();
    const std::string mapBytes = ReadBytes(f.tree() / "data" / "large.pak.cvblocks");
    const std::optional<BlockMap> map = ReadBlockMap(mapBytes);
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->header.blockSize, c.blockSize);
    EXPECT_EQ(map->header.subBlockSize, c.subBlockSize);
    EXPECT_EQ(map->header.fileLength, bytes.size());
    EXPECT_EQ(mapBytes.size(), map->header.MapLength());
    cv::Md5Context md5;
    cv::Md5Init(md5);
    cv::Md5Update(md5, bytes.data(), bytes.size());
    EXPECT_EQ(map->header.md5, cv::Md5FinalHex(md5));
    const std::string update = ReadBytes(f.tree() / "update.txt");
    EXPECT_NE(update.find("data\\large.pak," + map->header.md5 + "," + std::to_string(bytes.size()) + "\r\n"),
              std::string::npos)
        << map->header.md5;

    ASSERT_EQ(map->blocks.size(), (bytes.size() + c.blockSize - 1) / c.blockSize);
    for (std::size_t i = 0; i < map->blocks.size(); ++i) {
      const std::string block = bytes.substr(i * c.blockSize, c.blockSize);
      const auto* data = reinterpret_cast<const unsigned char*>(block.data());
      ASSERT_EQ(map->blocks[i], (BlockSum{WeakChecksum(data, block.size()), StrongHash(data, block.size())})) << i;
    }
    ASSERT_EQ(map->subBlocks.size(), (bytes.size() + c.subBlockSize - 1) / c.subBlockSize);
    for (std::size_t j = 0; j < map->subBlocks.size(); ++j) {
      const std::string sub = bytes.substr(j * c.subBlockSize, c.subBlockSize);
      ASSERT_EQ(map->subBlocks[j], StrongHash(sub.data(), sub.size())) << j;
    }
  }
}

TEST(ManifestToolBlockMaps, MapsOfEarlierRunsAreReplacedOrRemoved) {
  ToolFolder f;
  f.Add(MapGame());
  RecordingOutput first;
  ASSERT_EQ(RunManifestTool(MakeArgs(f, {L"--block-map-min", L"1M"}), first), kToolOk) << first.All();
  ASSERT_EQ(MapsIn(f), (std::vector<std::string>{"data/large.pak.cvblocks", "least.bin.cvblocks"}));
  const std::string earlier = ReadBytes(f.tree() / "data" / "large.pak.cvblocks");
  // The large file changes; a map beside no file of the set is someone else's.
  std::string changed = MapGame().at("data/large.pak");
  changed[100] = static_cast<char>(changed[100] ^ 1);
  f.Add({{"data/large.pak", changed}, {"gone.bin.cvblocks", "not ours"}});

  RecordingOutput second;
  ASSERT_EQ(RunManifestTool(MakeArgs(f), second), kToolOk) << second.All();
  EXPECT_EQ(MapsIn(f), (std::vector<std::string>{"data/large.pak.cvblocks", "gone.bin.cvblocks"}));
  EXPECT_NE(ReadBytes(f.tree() / "data" / "large.pak.cvblocks"), earlier);
  EXPECT_EQ(ReadBytes(f.tree() / "gone.bin.cvblocks"), "not ours");
  EXPECT_EQ(second.errors,
            (std::vector<std::string>{
                "note: removed the block map \"least.bin.cvblocks\" of an earlier run (its file is below 4 MiB)",
                "warning: left \"gone.bin.cvblocks\" as it is: a block map's name beside no listed file"}))
      << second.All();
  RecordingOutput checked;
  EXPECT_EQ(VerifyManifest({f.treeW(), f.treeW() + L"/update.txt", L"", false}, checked), kToolOk) << checked.All();

  RecordingOutput none;
  ASSERT_EQ(RunManifestTool(MakeArgs(f, {L"--no-block-maps"}), none), kToolOk) << none.All();
  EXPECT_EQ(MapsIn(f), std::vector<std::string>{"gone.bin.cvblocks"});
  EXPECT_TRUE(AnyStarting(none.errors, "note: removed the block map \"data\\large.pak.cvblocks\" of an earlier run "
                                       "(--no-block-maps)"))
      << none.All();
}

// A refusal after some maps are written leaves none of them, nor any
// temporary file: the maps go in place only with the manifests.
TEST(ManifestToolBlockMaps, ARefusalLeavesNoMap) {
  ToolFolder f;
  f.Add(MapGame());
  const std::string earlier = "an earlier map of large.pak";
  f.Add({{"data/large.pak.cvblocks", earlier}});
  // The map of least.bin cannot be written; the one of data\large.pak is
  // written before it.
  fs::create_directories(f.tree() / "least.bin.cvblocks.tmp" / "x");
  RecordingOutput out;
  EXPECT_EQ(RunManifestTool(MakeArgs(f, {L"--block-map-min", L"1M"}), out), kToolRefused) << out.All();
  EXPECT_EQ(MapsIn(f), (std::vector<std::string>{"data/large.pak.cvblocks", "least.bin.cvblocks.tmp",
                                                 "least.bin.cvblocks.tmp/x"}));
  EXPECT_EQ(ReadBytes(f.tree() / "data" / "large.pak.cvblocks"), earlier);
  EXPECT_FALSE(fs::exists(f.tree() / "update.txt"));
  EXPECT_TRUE(AnyStarting(out.errors, "cvmanifest: cannot write ")) << out.All();
}

TEST(ManifestToolBlockMaps, BadSizesAreRefusedWithUsageAndNothingWritten) {
  struct Case {
    std::vector<std::wstring> options;
    std::string message;  // part of the first error line
  };
  // clang-format off
  const Case cases[] = {
    {{L"--block-map-min", L"512K"}, "--block-map-min 512K is below 1 MiB: the program asks for the block map of no file smaller"},
    {{L"--block-map-min", L"1048575"}, "is below 1 MiB"},
    {{L"--block-map-min", L"0"}, "--block-map-min \"0\" is not a count of bytes"},
    {{L"--block-map-min", L"4MB"}, "is not a count of bytes"},
    {{L"--block-map-min", L"1.5M"}, "is not a count of bytes"},
    {{L"--block-map-min", L"-4M"}, "is not a count of bytes"},
    {{L"--block-map-min", L""}, "is not a count of bytes"},
    {{L"--block-map-min", L"99999999999999999999G"}, "is not a count of bytes"},
    {{L"--block-size", L"3000"}, "--block-size 3000 is not a power of two from 4 KiB to 16 MiB"},
    {{L"--block-size", L"2K"}, "is not a power of two from 4 KiB"},
    {{L"--block-size", L"32M"}, "is not a power of two from 4 KiB"},
    {{L"--sub-block-size", L"512"}, "--sub-block-size 512 is not a power of two from 1 KiB to the block size (128 KiB)"},
    {{L"--sub-block-size", L"256K"}, "to the block size (128 KiB)"},
    {{L"--block-size", L"16K", L"--sub-block-size", L"32K"}, "to the block size (16 KiB)"},
    {{L"--no-block-maps", L"--block-size", L"1M"}, "--no-block-maps writes no map: --block-size cannot be given with it"},
    {{L"--no-block-maps", L"--block-map-min", L"8M"}, "--block-map-min cannot be given with it"},
    {{L"--no-block-maps=yes"}, "unknown argument \"--no-block-maps=yes\""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.options[0] + L" " + c.options.back()));
    ToolFolder f;
    f.Add(MapGame());
    RecordingOutput out;
    EXPECT_EQ(RunManifestTool(MakeArgs(f, c.options), out), kToolRefused) << out.All();
    ASSERT_FALSE(out.errors.empty());
    EXPECT_NE(out.errors[0].find(c.message), std::string::npos) << out.All();
    EXPECT_TRUE(AnyStarting(out.errors, "usage:")) << out.All();
    EXPECT_TRUE(out.lines.empty()) << out.All();
    EXPECT_FALSE(fs::exists(f.tree() / "update.txt"));
    EXPECT_EQ(MapsIn(f), std::vector<std::string>{});
  }
}

TEST(ManifestToolBlockMaps, ByteCounts) {
  const std::pair<const wchar_t*, std::optional<std::uint64_t>> cases[] = {
      {L"1", 1},
      {L"4096", 4096},
      {L"4K", 4096},
      {L"4k", 4096},
      {L"1M", kMiB},
      {L"2g", 2048 * kMiB},
      {L"1125899906842624", std::uint64_t{1} << 50},
      {L"1048576G", std::uint64_t{1} << 50},
      {L"1125899906842625", std::nullopt},
      {L"1048577G", std::nullopt},
      {L"17179869184000000000", std::nullopt},  // wraps 64 bits
      {L"18014398509481984G", std::nullopt},     // shifted out of 64 bits
      {L"0", std::nullopt},
      {L"0K", std::nullopt},
      {L"", std::nullopt},
      {L"K", std::nullopt},
      {L"4 K", std::nullopt},
      {L" 4", std::nullopt},
      {L"4KB", std::nullopt},
      {L"4T", std::nullopt},
      {L"0x10", std::nullopt},
      {L"\xff14", std::nullopt},  // a full-width digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseByteCount(text), expected) << Utf8(text);
  EXPECT_EQ(Utf8(ByteCountText(4 * kMiB)), "4 MiB");
  EXPECT_EQ(Utf8(ByteCountText(65536)), "64 KiB");
  EXPECT_EQ(Utf8(ByteCountText(1536 * kMiB)), "1536 MiB");
  EXPECT_EQ(Utf8(ByteCountText(1000000)), "1000000 bytes");
}

TEST(ManifestToolVerify, FindsBlockMapsThatDoNotDescribeTheirFile) {
  // A file of 1 MiB + 5000 bytes in blocks of 64 KiB: 17 blocks and 258
  // sub-blocks, the last of each short, and one MD5 checkpoint (after its
  // first MiB); byte 300000 is in block 4, sub-block 73 and before the
  // checkpoint.
  const std::string bytes = cvtest::TestContent(kMiB + 5000, 9);
  const fs::path kMap = fs::path("data") / "big.pak.cvblocks";
  auto flipAt = [](const fs::path& p, std::size_t at) {
    std::string b = ReadBytes(p);
    b[at] = static_cast<char>(b[at] ^ 0x01);
    WriteBytes(p, b);
  };
  // Makes the manifests again after `change`, then puts back the map made before it.
  auto staleAfter = [&](const std::function<void(const ToolFolder&)>& change) {
    return [&, change](const ToolFolder& f) {
      const std::string earlier = ReadBytes(f.tree() / kMap);
      change(f);
      RecordingOutput again;
      ASSERT_EQ(MakeManifests({f.treeW(), L"http://h/", L"Setup.exe", L"", L"", L"1M", L"64K"}, again), kToolOk)
          << again.All();
      WriteBytes(f.tree() / kMap, earlier);
    };
  };
  const std::size_t blockTable = kBlockMapHeaderSize;
  const std::size_t checkpoints = blockTable + 17 * kBlockSumSize;
  const std::size_t subTable = checkpoints + kCheckpointSize;
  // clang-format off
  const VerifyCase cases[] = {
    {"maps that describe their files", nullptr, "", kToolOk, {}},
    {"the file changed after make", [&](const ToolFolder& f) { flipAt(f.tree() / "data" / "big.pak", 300000); }, "",
     kToolProblems, {"digest: data\\big.pak local ", "block map: data\\big.pak.cvblocks names the MD5 ",
                     "block map: data\\big.pak.cvblocks 1 of 17 blocks (the first: 4) and 1 of 258 sub-blocks (the first: 73) "
                     "and 1 of 1 MD5 checkpoints (the first: 0) do not match the file"}},
    {"the map of the file before it changed", staleAfter([&](const ToolFolder& f) { flipAt(f.tree() / "data" / "big.pak", 300000); }), "",
     kToolProblems, {"block map: data\\big.pak.cvblocks names the MD5 ",
                     "block map: data\\big.pak.cvblocks 1 of 17 blocks (the first: 4) and 1 of 258 sub-blocks (the first: 73) "
                     "and 1 of 1 MD5 checkpoints (the first: 0) do not match the file"}},
    {"the map of the file before it grew", staleAfter([&](const ToolFolder& f) {
       std::ofstream(f.tree() / "data" / "big.pak", std::ios::binary | std::ios::app) << "more"; }), "",
     kToolProblems, {"block map: data\\big.pak.cvblocks describes 1053576 bytes, the file has 1053580",
                     "block map: data\\big.pak.cvblocks names the MD5 "}},
    {"a weak sum flipped", [&](const ToolFolder& f) { flipAt(f.tree() / kMap, blockTable + 2 * kBlockSumSize); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks 1 of 17 blocks (the first: 2) do not match the file"}},
    {"a strong hash flipped", [&](const ToolFolder& f) { flipAt(f.tree() / kMap, blockTable + 16 * kBlockSumSize + 11); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks 1 of 17 blocks (the first: 16) do not match the file"}},
    {"a sub-block hash flipped", [&](const ToolFolder& f) { flipAt(f.tree() / kMap, subTable + 257 * kSubBlockSumSize); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks 1 of 258 sub-blocks (the first: 257) do not match the file"}},
    {"an MD5 checkpoint flipped", [&](const ToolFolder& f) { flipAt(f.tree() / kMap, checkpoints + 5); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks 1 of 1 MD5 checkpoints (the first: 0) do not match the file"}},
    {"the MD5 in the map changed", [&](const ToolFolder& f) { flipAt(f.tree() / kMap, 40); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks names the MD5 "}},
    {"a map cut short", [&](const ToolFolder& f) {
       WriteBytes(f.tree() / kMap, ReadBytes(f.tree() / kMap).substr(0, subTable)); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks is not a block map the program reads"}},
    {"a later format", [&](const ToolFolder& f) { flipAt(f.tree() / kMap, 9); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks is not a block map the program reads"}},
    {"a folder in place of the map", [&](const ToolFolder& f) {
       fs::remove(f.tree() / kMap); fs::create_directory(f.tree() / kMap); }, "",
     kToolProblems, {"block map: data\\big.pak.cvblocks cannot be read"}},
    {"a map beside a small file, made by hand from another", [&](const ToolFolder& f) {
       fs::copy_file(f.tree() / kMap, f.tree() / "a.txt.cvblocks"); }, "",
     kToolProblems, {"block map: a.txt.cvblocks describes 1053576 bytes, the file has 5",
                     "block map: a.txt.cvblocks names the MD5 "}},
  };
  // clang-format on
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder f;
    f.Add({{"Setup.exe", "abc"}, {"a.txt", "hello"}, {"data/big.pak", bytes}});
    RecordingOutput made;
    ASSERT_EQ(MakeManifests({f.treeW(), L"http://h/", L"Setup.exe", L"", L"", L"1M", L"64K"}, made), kToolOk) << made.All();
    ASSERT_TRUE(fs::is_regular_file(f.tree() / kMap));
    if (c.change) c.change(f);
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), Wide((f.tree() / "update.txt").native()), L"", false}, out), c.code)
        << out.All();
    ASSERT_FALSE(out.lines.empty());
    const std::vector<std::string> problems(out.lines.begin(), out.lines.end() - 1);
    ASSERT_EQ(problems.size(), c.problems.size()) << out.All();
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].rfind(c.problems[i], 0), 0u) << problems[i];
    }
    EXPECT_NE(out.lines.back().find(" block maps, "), std::string::npos) << out.lines.back();
    EXPECT_NE(out.lines.back().find(std::to_string(c.problems.size()) + " problem"), std::string::npos)
        << out.lines.back();
  }
}

// --- verify against the publisher's server ----------------------------------------

TEST(ManifestToolVerify, OnlineChecksSizesAndRanges) {
  cvtest::PublisherProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;

  ToolFolder f;
  const std::map<std::string, std::string> game = {
      {"Setup.exe", "abc"}, {"a.txt", "hello"}, {"数据/图.png", cvtest::TestContent(70000)}, {"empty.bin", ""}};
  f.Add(game);
  // The server names files by the bytes of the address: the Chinese names in GBK.
  for (const auto& [name, bytes] : game) {
    std::string served = name;
    if (name == "数据/图.png") served = kGbkData + "/"s + kGbkPicture + ".png";
    WriteBytes(server.root() / served, bytes);
  }
  RecordingOutput made;
  ASSERT_EQ(Make(f, made, L"Setup.exe", L"", Wide(server.url() + "/")), kToolOk) << made.All();
  const std::wstring manifest = Wide((f.tree() / "update.txt").native());

  {
    SCOPED_TRACE("served as listed");
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), manifest, L"", true}, out), kToolOk) << out.All();
    EXPECT_EQ(out.lines.size(), 1u) << out.All();
    // One size query and one ranged GET per non-empty file, one query for the empty one.
    const auto requests = cvtest::Requests(server.url());
    EXPECT_EQ(requests.size(), 7u);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const cvtest::LoggedRequest& r) {
                              return r.headers.find("Range: bytes=0-0\r\n") != std::string::npos;
                            }),
              3);
  }
  {
    SCOPED_TRACE("server ignores ranges");
    ASSERT_TRUE(cvtest::SetFaults(server.url(), R"([{"path":"*","when_range":true,"ignore_range":true}])"));
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), manifest, L"", true}, out), kToolProblems);
    const auto ranges = out.Starting("ranges: ");
    ASSERT_EQ(ranges.size(), 3u) << out.All();
    EXPECT_EQ(ranges[0], "ranges: Setup.exe answered 200 to \"Range: bytes=0-0\", not 206");
    EXPECT_TRUE(out.Starting("size: ").empty()) << out.All();
    ASSERT_TRUE(cvtest::SetFaults(server.url(), "[]"));
  }
  {
    SCOPED_TRACE("range answer from another start");
    ASSERT_TRUE(cvtest::SetFaults(server.url(), R"([{"path":"/a.txt","when_range":true,"wrong_range_start":2}])"));
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), manifest, L"", true}, out), kToolProblems);
    EXPECT_EQ(out.Starting("ranges: "),
              std::vector<std::string>{"ranges: a.txt Content-Range \"bytes 2-2/5\", expected \"bytes 0-0/5\""})
        << out.All();
    ASSERT_TRUE(cvtest::SetFaults(server.url(), "[]"));
  }
  {
    SCOPED_TRACE("served file differs in size, another is absent");
    WriteBytes(server.root() / "a.txt", "hello!");
    fs::remove(server.root() / "Setup.exe");
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), manifest, L"", true}, out), kToolProblems);
    const auto sizes = out.Starting("size: ");
    ASSERT_EQ(sizes.size(), 2u) << out.All();
    EXPECT_EQ(sizes[0].rfind("size: Setup.exe local 3 served nothing", 0), 0u) << sizes[0];
    EXPECT_EQ(sizes[1], "size: a.txt local 5 served 6");
  }
  {
    SCOPED_TRACE("--base-url overrides line 2");
    RecordingOutput out;
    EXPECT_EQ(VerifyManifest({f.treeW(), manifest, Wide(server.url() + "/elsewhere/"), false}, out), kToolProblems);
    EXPECT_EQ(out.Starting("size: ").size(), 4u) << out.All();
  }
}

// --- keys and signatures ------------------------------------------------------------

// A key pair made by keygen in `dir`: the key file and the printed public key.
struct KeyPair {
  fs::path file;
  std::string publicKey;
};

KeyPair Keygen(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / name, ""};
  RecordingOutput out;
  EXPECT_EQ(RunManifestTool({L"keygen", L"--out", Wide(k.file.native())}, out), kToolOk) << out.All();
  EXPECT_EQ(out.lines.size(), 1u) << out.All();  // standard output: the public key alone
  if (!out.lines.empty()) k.publicKey = out.lines[0];
  return k;
}

int VerifySigned(const ToolFolder& f, const std::string& publicKey, RecordingOutput& out) {
  return RunManifestTool({L"verify", L"--root", f.treeW(), L"--manifest", f.treeW() + L"/update.txt", L"--pubkey",
                          Wide(publicKey)},
                         out);
}

TEST(ManifestToolSigning, KeygenMakeSignVerifyRoundTrip) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}, {"a.txt", "hello"}});
  const KeyPair key = Keygen(f.base(), "publisher.pem");
  EXPECT_TRUE(ParseManifestPublicKey(key.publicKey).has_value()) << key.publicKey;
  EXPECT_EQ(ReadBytes(key.file).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(fs::status(key.file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  {
    SCOPED_TRACE("an existing key file is never replaced");
    const std::string before = ReadBytes(key.file);
    RecordingOutput out;
    EXPECT_EQ(RunManifestTool({L"keygen", L"--out", Wide(key.file.native())}, out), kToolRefused);
    EXPECT_TRUE(out.lines.empty()) << out.All();
    EXPECT_EQ(ReadBytes(key.file), before);
  }

  RecordingOutput made;
  ASSERT_EQ(RunManifestTool({L"make", L"--root", f.treeW(), L"--base-url", L"http://h/", L"--setup", L"Setup.exe",
                             L"--sign-key", Wide(key.file.native())},
                            made),
            kToolOk)
      << made.All();
  // The program's own verifier takes the signature file as it is: one file
  // over both manifests, signed now.
  const std::uint64_t before = ClockSeconds();
  const std::string sig = ReadBytes(f.tree() / "update.txt.sig");
  EXPECT_EQ(sig.size(), kSignatureFileBytes);
  EXPECT_FALSE(fs::exists(f.tree() / "setup.txt.sig"));
  const std::optional<std::uint64_t> signedAt =
      VerifyManifestPair(*ParseManifestPublicKey(key.publicKey), ReadBytes(f.tree() / "update.txt"),
                         ReadBytes(f.tree() / "setup.txt"), sig);
  ASSERT_TRUE(signedAt.has_value());
  EXPECT_LE(*signedAt, before);
  EXPECT_GT(*signedAt + 600, before);
  // verify reports the time.
  RecordingOutput checked;
  EXPECT_EQ(VerifySigned(f, key.publicKey, checked), kToolOk) << checked.All();
  const std::vector<std::string> signedLines = checked.Starting("signed: ");
  ASSERT_EQ(signedLines.size(), 1u) << checked.All();
  EXPECT_EQ(signedLines[0], Utf8(L"signed: " + SigningTimeText(*signedAt) + L" (" + Decimal(*signedAt) + L")"));

  // A second make over the folder lists neither the manifests nor their signatures.
  RecordingOutput again;
  ASSERT_EQ(RunManifestTool({L"make", L"--root", f.treeW(), L"--base-url", L"http://h/", L"--setup", L"Setup.exe",
                             L"--sign-key", Wide(key.file.native())},
                            again),
            kToolOk);
  EXPECT_EQ(ReadBytes(f.tree() / "update.txt").find(".sig"), std::string::npos);
  // Signed again in the same second or later: never the same or an older time.
  const std::optional<ManifestSignatureFile> second = ParseManifestSignatureFile(ReadBytes(f.tree() / "update.txt.sig"));
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->signedAt, *signedAt);

  // sign: the same manifests signed again, here by the key of the fixed test
  // vector in the form the openssl command line writes.
  const fs::path cliKey = f.base() / "cli.pem";
  WriteBytes(cliKey, "-----BEGIN EC PRIVATE KEY-----\n"
                     "MHcCAQEEIAz/3E0nqW+OBUmr8lbihzfdZBsPaV4KLMTYhskHS1/7oAoGCCqGSM49\n"
                     "AwEHoUQDQgAE/ATEwJGcg/F1fXDnXWxdWIkEnhqPNGYPcm4KOFjehdDGlQp5aNZZ\n"
                     "WTYTOzqWgKtTbcVE73zluVg31h/og50R3w==\n"
                     "-----END EC PRIVATE KEY-----\n");
  RecordingOutput resigned;
  EXPECT_EQ(RunManifestTool({L"sign", L"--key", Wide(cliKey.native()), L"--dir", f.treeW()}, resigned), kToolOk)
      << resigned.All();
  ASSERT_EQ(resigned.lines.size(), 1u);
  EXPECT_NE(resigned.lines[0].find(cvtest::kVectorPublicKey), std::string::npos) << resigned.lines[0];
  EXPECT_NE(resigned.lines[0].find(" UTC ("), std::string::npos) << resigned.lines[0];
  EXPECT_FALSE(fs::exists(f.tree() / "update.txt.sig.tmp"));
  RecordingOutput rechecked;
  EXPECT_EQ(VerifySigned(f, cvtest::kVectorPublicKey, rechecked), kToolOk) << rechecked.All();
  RecordingOutput oldKey;
  EXPECT_EQ(VerifySigned(f, key.publicKey, oldKey), kToolProblems) << oldKey.All();
}

TEST(ManifestToolSigning, EveryTamperingIsAProblem) {
  ToolFolder keys;
  const KeyPair key = Keygen(keys.base(), "publisher.pem");
  const KeyPair other = Keygen(keys.base(), "other.pem");
  auto flip = [](const fs::path& p, std::size_t at) {
    std::string bytes = ReadBytes(p);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    WriteBytes(p, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const ToolFolder&)> change;
    std::vector<std::string> problems;  // exactly these problem lines, in order (prefixes)
  };
  const std::string kNotOurs = "signature: update.txt.sig is not a signature of update.txt and setup.txt by the given key";
  // clang-format off
  const Case cases[] = {
    {"a digest changed after signing", [&](const ToolFolder& f) { flip(f.tree() / "update.txt", 40); }, {kNotOurs}},
    {"a size changed after signing", [&](const ToolFolder& f) { Replace(f.tree() / "update.txt", ",5\r\n", ",6\r\n"); },
     {kNotOurs}},
    {"an entry appended after signing", [&](const ToolFolder& f) {
       std::ofstream(f.tree() / "update.txt", std::ios::binary | std::ios::app) << "Setup.exe," << kMd5Abc << "\r\n"; },
     {kNotOurs}},
    {"the installer changed after signing", [&](const ToolFolder& f) { flip(f.tree() / "setup.txt", 0); }, {kNotOurs}},
    {"a flipped byte in r", [&](const ToolFolder& f) { flip(f.tree() / "update.txt.sig", 20); }, {kNotOurs}},
    {"a flipped byte in s", [&](const ToolFolder& f) { flip(f.tree() / "update.txt.sig", 79); }, {kNotOurs}},
    {"the time changed", [&](const ToolFolder& f) { flip(f.tree() / "update.txt.sig", 15); }, {kNotOurs}},
    {"the header changed", [&](const ToolFolder& f) { flip(f.tree() / "update.txt.sig", 0); },
     {"signature: update.txt.sig is not a signature file (no \"CVMSIG01\" header"}},
    {"time 0", [&](const ToolFolder& f) {
       std::string bytes = ReadBytes(f.tree() / "update.txt.sig");
       bytes.replace(8, 8, std::string(8, '\0'));
       WriteBytes(f.tree() / "update.txt.sig", bytes); },
     {"signature: update.txt.sig is not a signature file"}},
    {"missing update.txt.sig", [&](const ToolFolder& f) { fs::remove(f.tree() / "update.txt.sig"); },
     {"signature: update.txt.sig is missing"}},
    {"a folder in place of update.txt.sig", [&](const ToolFolder& f) {
       fs::remove(f.tree() / "update.txt.sig"); fs::create_directory(f.tree() / "update.txt.sig"); },
     {"signature: update.txt.sig cannot be read"}},
    {"a signature stored as base64 text", [&](const ToolFolder& f) {
       WriteBytes(f.tree() / "update.txt.sig", Base64Encode(ReadBytes(f.tree() / "update.txt.sig")) + "\n"); },
     {"signature: update.txt.sig is 109 bytes, not 80"}},
    {"a signature of the earlier format", [&](const ToolFolder& f) {
       WriteBytes(f.tree() / "update.txt.sig", ReadBytes(f.tree() / "update.txt.sig").substr(16)); },
     {"signature: update.txt.sig is 64 bytes, not 80 (a signature of the earlier format; sign again)"}},
    {"setup.txt missing", [&](const ToolFolder& f) { fs::remove(f.tree() / "setup.txt"); },
     {"signature: setup.txt cannot be read beside the manifest"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFolder f;
    f.Add({{"Setup.exe", "abc"}, {"a.txt", "hello"}});
    RecordingOutput made;
    ASSERT_EQ(Make(f, made), kToolOk) << made.All();
    RecordingOutput signedOut;
    ASSERT_EQ(RunManifestTool({L"sign", L"--key", Wide(key.file.native()), L"--dir", f.treeW()}, signedOut), kToolOk)
        << signedOut.All();
    c.change(f);
    RecordingOutput out;
    EXPECT_EQ(VerifySigned(f, key.publicKey, out), kToolProblems) << out.All();
    const std::vector<std::string> problems = out.Starting("signature: ");
    ASSERT_EQ(problems.size(), c.problems.size()) << out.All();
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].rfind(c.problems[i], 0), 0u) << problems[i];
    }
    EXPECT_TRUE(out.Starting("signed: ").empty()) << out.All();
    // The program's verifier refuses the pair as the player fetches it.
    auto served = [&](const char* name) {
      return fs::is_regular_file(f.tree() / name) ? ReadBytes(f.tree() / name) : std::string();
    };
    EXPECT_FALSE(VerifyManifestPair(*ParseManifestPublicKey(key.publicKey), served("update.txt"), served("setup.txt"),
                                    served("update.txt.sig"))
                     .has_value());
  }
  {
    SCOPED_TRACE("signed by another key");
    ToolFolder f;
    f.Add({{"Setup.exe", "abc"}});
    RecordingOutput made;
    ASSERT_EQ(Make(f, made), kToolOk);
    RecordingOutput signedOut;
    ASSERT_EQ(RunManifestTool({L"sign", L"--key", Wide(other.file.native()), L"--dir", f.treeW()}, signedOut), kToolOk);
    RecordingOutput out;
    EXPECT_EQ(VerifySigned(f, key.publicKey, out), kToolProblems);
    EXPECT_EQ(out.Starting("signature: ").size(), 1u) << out.All();
    RecordingOutput own;
    EXPECT_EQ(VerifySigned(f, other.publicKey, own), kToolOk) << own.All();
  }
}

TEST(ManifestToolSigning, UnusableKeysAndFoldersAreRefused) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}});
  const KeyPair key = Keygen(f.base(), "publisher.pem");
  WriteBytes(f.base() / "garbage.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  // A key of another curve, in the form of the openssl command line.
  WriteBytes(f.base() / "p384.pem",
             "-----BEGIN EC PRIVATE KEY-----\n"
             "MIGkAgEBBDA9peAiTVtQ3u+aA3OcPzxiRbEs0MMPz8i0CoY0jkYJWMKALBI0p858\n"
             "gTuUVP9WroSgBwYFK4EEACKhZANiAARfFEvRj6Y7GSonl6e8QOtdwW3rkxIqudNu\n"
             "fFXNBL0bQdbRnfJSp3fK9u47P1J+6PianXTmo/UWM2FRIXDmYSSQNPDUu3i2n4lO\n"
             "7AmE/S7RWcuCS2cmvUSQaAFHKe9Ofto=\n"
             "-----END EC PRIVATE KEY-----\n");
  const std::wstring keyW = Wide(key.file.native());
  const std::vector<std::vector<std::wstring>> cases = {
      {L"make", L"--root", f.treeW(), L"--base-url", L"http://h/", L"--setup", L"Setup.exe", L"--sign-key",
       Wide((f.base() / "none.pem").native())},
      {L"make", L"--root", f.treeW(), L"--base-url", L"http://h/", L"--setup", L"Setup.exe", L"--sign-key",
       Wide((f.base() / "garbage.pem").native())},
      {L"make", L"--root", f.treeW(), L"--base-url", L"http://h/", L"--setup", L"Setup.exe", L"--sign-key",
       Wide((f.base() / "p384.pem").native())},
      {L"sign", L"--key", keyW, L"--dir", f.treeW()},  // no manifests there
      {L"sign", L"--dir", f.treeW()},
      {L"keygen"},
      {L"verify", L"--root", f.treeW(), L"--manifest", f.treeW() + L"/update.txt", L"--pubkey", L"AAAA"},
      {L"verify", L"--root", f.treeW(), L"--manifest", f.treeW() + L"/update.txt", L"--pubkey", L"not base64"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Utf8(args[0] + L" " + args.back()));
    RecordingOutput out;
    EXPECT_EQ(RunManifestTool(args, out), kToolRefused) << out.All();
    EXPECT_FALSE(out.errors.empty());
    EXPECT_TRUE(out.lines.empty()) << out.All();
    EXPECT_FALSE(fs::exists(f.tree() / "update.txt"));
    EXPECT_FALSE(fs::exists(f.tree() / "update.txt.sig"));
  }
}

TEST(ManifestToolSigning, UnsignedMakeRemovesSignaturesOfEarlierManifests) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}});
  const KeyPair key = Keygen(f.base(), "publisher.pem");
  RecordingOutput made;
  ASSERT_EQ(Make(f, made), kToolOk);
  RecordingOutput signedOut;
  ASSERT_EQ(RunManifestTool({L"sign", L"--key", Wide(key.file.native()), L"--dir", f.treeW()}, signedOut), kToolOk);
  f.Add({{"b.txt", "new"}});
  RecordingOutput again;
  ASSERT_EQ(Make(f, again), kToolOk) << again.All();
  EXPECT_FALSE(fs::exists(f.tree() / "update.txt.sig"));
  EXPECT_FALSE(fs::exists(f.tree() / "setup.txt.sig"));
  EXPECT_TRUE(std::any_of(again.errors.begin(), again.errors.end(),
                          [](const std::string& e) { return e.rfind("warning: removed the signature of the earlier manifests", 0) == 0; }))
      << again.All();
}

// A line without a usable digest makes the downloader refuse a signed pair
// as a whole: sign refuses to sign it, and verify names it.
TEST(ManifestToolSigning, LineWithoutAUsableDigestIsNeverSigned) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}, {"a.txt", "hello"}});
  const KeyPair key = Keygen(f.base(), "publisher.pem");
  RecordingOutput made;
  ASSERT_EQ(Make(f, made), kToolOk) << made.All();
  std::ofstream(f.tree() / "update.txt", std::ios::binary | std::ios::app) << "Setup2.exe,0123abcd\r\n..\\x.exe,\r\n";
  RecordingOutput out;
  EXPECT_EQ(RunManifestTool({L"sign", L"--key", Wide(key.file.native()), L"--dir", f.treeW()}, out), kToolRefused);
  EXPECT_TRUE(AnyStarting(out.errors, "cvmanifest: update.txt has 2 lines without a digest of 32 lowercase "
                                      "hexadecimal digits after the comma (the first: \"Setup2.exe,0123abcd\")"))
      << out.All();
  EXPECT_TRUE(out.lines.empty()) << out.All();
  EXPECT_FALSE(fs::exists(f.tree() / "update.txt.sig"));

  // Signed by other means, verify tells what the downloader does with it.
  std::wstring error;
  const std::unique_ptr<SigningKey> signingKey = LoadSigningKey(Wide(key.file.native()), error);
  ASSERT_TRUE(signingKey) << Utf8(error);
  const std::string update = ReadBytes(f.tree() / "update.txt");
  const std::string setup = ReadBytes(f.tree() / "setup.txt");
  const std::optional<std::string> sig = signingKey->Sign(SignedPairMessage(update, setup, 1'700'000'000));
  ASSERT_TRUE(sig);
  WriteBytes(f.tree() / "update.txt.sig", ManifestSignatureFileBytes({1'700'000'000, *sig}));
  RecordingOutput checked;
  EXPECT_EQ(VerifySigned(f, key.publicKey, checked), kToolProblems) << checked.All();
  EXPECT_EQ(checked.Starting("digest: Setup2.exe listed \"0123abcd\" is not 32 lowercase hexadecimal digits (the "
                             "downloader refuses the whole signed pair for it)")
                .size(),
            1u)
      << checked.All();
  EXPECT_EQ(checked.Starting("unsafe: ..\\x.exe, (the downloader refuses the whole signed pair for it)").size(), 1u)
      << checked.All();
  EXPECT_EQ(checked.Starting("signature: ").size(), 0u) << checked.All();
}

// sign never writes a time older than (or equal to) the one already signed in
// the folder, whatever the clock says; verify reports the time.
TEST(ManifestToolSigning, SigningTimeNeverGoesBack) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}});
  const KeyPair key = Keygen(f.base(), "publisher.pem");
  RecordingOutput made;
  ASSERT_EQ(Make(f, made), kToolOk);
  std::wstring error;
  const std::unique_ptr<SigningKey> signingKey = LoadSigningKey(Wide(key.file.native()), error);
  ASSERT_TRUE(signingKey) << Utf8(error);
  const std::string update = ReadBytes(f.tree() / "update.txt");
  const std::string setup = ReadBytes(f.tree() / "setup.txt");
  const std::uint64_t future = ClockSeconds() + 86400 * 365;
  struct Step {
    const char* name;
    std::uint64_t clock;
    std::uint64_t expected;
  };
  const Step steps[] = {
      {"first signature", 1'800'000'000, 1'800'000'000},
      {"the clock a day behind", 1'800'000'000 - 86400, 1'800'000'001},
      {"the clock standing still", 1'800'000'001, 1'800'000'002},
      {"the clock ahead", 1'800'000'100, 1'800'000'100},
      {"a far future signature, then the real clock", future, future},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::optional<std::uint64_t> at = WriteManifestSignature(*signingKey, f.tree(), update, setup, step.clock, error);
    ASSERT_TRUE(at.has_value()) << Utf8(error);
    EXPECT_EQ(*at, step.expected);
    const std::optional<ManifestSignatureFile> file = ParseManifestSignatureFile(ReadBytes(f.tree() / "update.txt.sig"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->signedAt, step.expected);
  }
  // The command with the real clock, after a signature from the future.
  RecordingOutput signedOut;
  ASSERT_EQ(RunManifestTool({L"sign", L"--key", Wide(key.file.native()), L"--dir", f.treeW()}, signedOut), kToolOk)
      << signedOut.All();
  EXPECT_EQ(ParseManifestSignatureFile(ReadBytes(f.tree() / "update.txt.sig"))->signedAt, future + 1);
  EXPECT_TRUE(std::any_of(signedOut.errors.begin(), signedOut.errors.end(),
                          [](const std::string& e) { return e.rfind("note: the clock says ", 0) == 0; }))
      << signedOut.All();
  RecordingOutput checked;
  EXPECT_EQ(VerifySigned(f, key.publicKey, checked), kToolOk) << checked.All();
  EXPECT_EQ(checked.Starting("signed: "),
            std::vector<std::string>{Utf8(L"signed: " + SigningTimeText(future + 1) + L" (" + Decimal(future + 1) + L")")});
  // An earlier-format setup.txt.sig is removed when the pair is signed.
  WriteBytes(f.tree() / "setup.txt.sig", std::string(64, 'x'));
  RecordingOutput again;
  ASSERT_EQ(RunManifestTool({L"sign", L"--key", Wide(key.file.native()), L"--dir", f.treeW()}, again), kToolOk);
  EXPECT_FALSE(fs::exists(f.tree() / "setup.txt.sig"));

  // The time as text.
  EXPECT_EQ(Utf8(SigningTimeText(0)), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(Utf8(SigningTimeText(951782400)), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(Utf8(SigningTimeText(1796000000)), "2026-11-30 00:53:20 UTC");
  EXPECT_EQ(Utf8(SigningTimeText(4102444799)), "2099-12-31 23:59:59 UTC");
}

// An installer whose name holds a blank (or has no extension) is written in
// quotes, so that the downloader runs it and not a shorter or longer name.
TEST(ManifestTool, InstallerWithABlankIsWrittenQuoted) {
  struct Case {
    const wchar_t* setup;
    std::string written;
  };
  const Case cases[] = {
      {L"Corvella Setup.exe", "\"Corvella Setup.exe\""},
      {L"sub dir/Game Setup.exe", "\"sub dir\\Game Setup.exe\""},
      {L"sub/Setup.exe", "sub\\Setup.exe"},
      {L"Setup", "\"Setup\""},  // unquoted, the downloader would look for Setup.exe
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.setup));
    ToolFolder f;
    f.Add({{"Corvella Setup.exe", "abc"}, {"Corvella.exe", "decoy"}, {"sub dir/Game Setup.exe", "x"},
           {"sub/Setup.exe", "y"}, {"Setup", "z"}});
    RecordingOutput out;
    ASSERT_EQ(Make(f, out, c.setup), kToolOk) << out.All();
    EXPECT_EQ(ReadBytes(f.tree() / "setup.txt"), c.written);
    // The downloader's reading of what was written names the file asked for.
    std::vector<std::wstring> listed;
    UpdateManifestReader reader;
    reader.OpenBytes(ReadBytes(f.tree() / "update.txt"));
    ASSERT_TRUE(reader.ReadServiceFlag());
    reader.ReadBaseUrl();
    for (UpdateManifestReader::Entry e; reader.NextEntry(e);) listed.push_back(e.relWide);
    std::wstring expected = c.setup;
    std::replace(expected.begin(), expected.end(), L'/', L'\\');
    const std::optional<InstallerLine> line = ResolveInstallerLine(SetupTextFromBytes(c.written), listed);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->program, expected);
    EXPECT_TRUE(line->arguments.empty());
  }
}

// --- command line and progress --------------------------------------------------------

TEST(ManifestToolCommandLine, BadArgumentsAreRefusedWithUsage) {
  const std::vector<std::vector<std::wstring>> cases = {
      {},
      {L"publish"},
      {L"make", L"--root"},
      {L"make", L"--root", L"x", L"--base-url", L"http://h/"},
      {L"make", L"--root", L"x", L"--root", L"y", L"--base-url", L"u", L"--setup", L"s"},
      {L"verify", L"--root", L"x", L"--manifest", L"m", L"--bogus"},
      {L"verify", L"--root", L"x", L"--manifest", L"m", L"--online=yes"},
  };
  for (const auto& args : cases) {
    RecordingOutput out;
    EXPECT_EQ(RunManifestTool(args, out), kToolRefused) << args.size();
    EXPECT_TRUE(std::any_of(out.errors.begin(), out.errors.end(),
                            [](const std::string& e) { return e.rfind("usage:", 0) == 0; }))
        << out.All();
  }
}

TEST(ManifestToolCommandLine, MakeAndVerifyThroughArguments) {
  ToolFolder f;
  f.Add({{"Setup.exe", "abc"}});
  RecordingOutput made;
  ASSERT_EQ(RunManifestTool({L"make", L"--root", f.treeW(), L"--base-url=http://h/", L"--setup", L"Setup.exe"}, made),
            kToolOk)
      << made.All();
  RecordingOutput checked;
  EXPECT_EQ(RunManifestTool({L"verify", L"--root", f.treeW(), L"--manifest", f.treeW() + L"/update.txt"}, checked),
            kToolOk)
      << checked.All();
}

TEST(ManifestToolProgress, AtMostEveryHalfSecond) {
  using namespace std::chrono_literals;
  const auto t0 = ProgressPacer::Clock::time_point{} + 100s;
  ProgressPacer pacer(t0);
  const std::pair<std::chrono::milliseconds, bool> steps[] = {
      {0ms, false}, {200ms, false}, {499ms, false}, {500ms, true}, {600ms, false},
      {999ms, false}, {1000ms, true}, {3000ms, true}, {3001ms, false},
  };
  for (const auto& [at, due] : steps) EXPECT_EQ(pacer.Due(t0 + at), due) << at.count();

  EXPECT_EQ(Utf8(ProgressText(3, 10, 3 * 1048576ull, 40 * 1048576ull, 2.0)), "hashed 3/10 files, 3.0/40.0 MB, 1.5 MB/s");
}

}  // namespace
}  // namespace cv
