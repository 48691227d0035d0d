/*
 * Exercises the update manifest reader and the path, name, address and text-encoding helpers
 * beside it, using GoogleTest. Manifest text reaches a reader either through a file written into a
 * temporary folder or straight from memory. Each reader is driven in one fixed order: optional
 * skipped-line callback, service flag, base URL, then entries. Table-driven cases give the
 * expected flag, base URL, entries and skip reasons, and shared checkers compare them field by
 * field. The remaining tests call the free helpers directly with tables of inputs that must be
 * accepted, refused or mapped to an exact result.
 */
#include "manifest/manifest.h"
#include "manifest/entry_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "platform/text_encoding.h"
#include "hash/md5.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A well-formed digest of 32 lowercase hexadecimal digits, appended after the comma of entry
// lines.
constexpr char kHexA[] = "0123456789abcdef0123456789abcdef";
// A second well-formed digest that differs from kHexA, so a case can show which of two lines
// supplied the kept digest.
constexpr char kHexB[] = "d41d8cd98f00b204e9800998ecf8427e";

// Owns a uniquely named folder under the system temp directory for one test and deletes it with
// everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
    // std::string passed by data().
    std::string tmpl = (fs::temp_directory_path() / "cv_manifest_XXXXXX").string();
    // On failure mkdtemp returns nullptr and m_path stays empty, which the destructor checks
    // before removing anything.
    if (mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing out of a destructor when deletion
    // fails.
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  // Copying is refused so two objects can never both delete the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates or overwrites one file with the given raw bytes and returns its path as a wide string,
  // the form UpdateManifestReader::Open and ReadSetupFile take.
  std::wstring Write(const std::string& name, const std::string& bytes) const {
    const fs::path p = m_path / name;
    // Binary mode writes CR and LF bytes exactly as given, and trunc lets the table loops reuse
    // one name such as update.txt for every case.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // write with an explicit length keeps embedded NULs, which the NUL-cut setup case needs.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p.wstring();
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// One entry a case expects; CheckManifest compares each field against the reader's Entry.
struct ExpectedEntry {
  std::wstring relWide;
  std::string relAnsi;
  // Compared as exactly 32 characters; CheckManifest asserts this length before reading the
  // reader's digest buffer.
  std::string digest;  // all 32 bytes, NULs included
  // Present only when the line carries a well-formed size after the digest; such cases set it
  // through the fourth initializer.
  std::optional<std::uint64_t> size = std::nullopt;
};

// One table row for ReadsFlagBaseUrlAndEntries and CrLfLineEndsGiveTheSameResult.
struct ManifestCase {
  const char* name;
  std::string content;
  // Expected result of ReadServiceFlag.
  bool open;
  std::string baseUrl;
  std::vector<ExpectedEntry> entries;
};

// What one pass over a manifest produced, in the shape CheckManifest compares.
struct ManifestResult {
  bool open = false;
  std::string baseUrl;
  std::vector<UpdateManifestReader::Entry> entries;
};

// Writes the content to update.txt, opens it and reads flag, base URL and every entry, in that
// order.
ManifestResult ReadManifest(const TempDir& dir, const std::string& content) {
  ManifestResult r;
  UpdateManifestReader reader;
  if (!reader.Open(dir.Write("update.txt", content))) {
    // ADD_FAILURE is non-fatal, so the table loop still runs the other cases; this one returns an
    // empty result that then fails CheckManifest.
    ADD_FAILURE() << "cannot open";
    return r;
  }
  r.open = reader.ReadServiceFlag();
  r.baseUrl = reader.ReadBaseUrl();
  // One Entry is reused for every NextEntry call; push_back stores a copy each time.
  UpdateManifestReader::Entry e;
  while (reader.NextEntry(e)) r.entries.push_back(e);
  return r;
}

// Puts a CR before every LF, so "1\nu" becomes "1\r\nu"; a last line without LF stays without line
// end.
std::string ToCrLf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Cases cover the service flag line, the base URL line and entry lines; judging by the flag cases,
// "1", "10" and "1 beta" open while "0", a leading blank, an empty line or a leading byte-order
// mark do not.
std::vector<ManifestCase> ManifestCases() {
  const std::string head = "1\nhttp://cdn.example/corvella/\n";
  return {
      {"flag 1", "1\nhttp://h/\n", true, "http://h/", {}},
      {"flag 10", "10\nhttp://h/\n", true, "http://h/", {}},
      {"flag 1 beta", "1 beta\nhttp://h/\n", true, "http://h/", {}},
      {"flag 0", "0\nhttp://h/\n", false, "http://h/", {}},
      {"flag space 1", " 1\nhttp://h/\n", false, "http://h/", {}},
      {"empty line 1", "\nhttp://h/\n", false, "http://h/", {}},
      {"empty file", "", false, "", {}},
      {"utf-8 byte-order mark", "\xEF\xBB\xBF" "1\nhttp://h/\n", false, "http://h/", {}},
      {"only line 1", "1\n", true, "", {}},
      {"only line 1 without LF", "1", true, "", {}},
      {"lines 1 and 2 without LF", "1\nhttp://h/", true, "http://h/", {}},
      {"one entry", head + "data\\a.pak," + kHexA + "\n", true, "http://cdn.example/corvella/",
       {{L"data\\a.pak", "data\\a.pak", kHexA}}},
      {"last line without LF", head + "a.pak," + kHexA + "\nb.pak," + kHexB, true,
       "http://cdn.example/corvella/",
       {{L"a.pak", "a.pak", kHexA}, {L"b.pak", "b.pak", kHexB}}},
      // The digest is the 32 characters after the comma: lines whose 32 are
      // no digest are no entries (PassesOverLinesThatAreNoEntries).
      {"two commas: no digest", head + "a.pak,," + kHexA + "\n", true, "http://cdn.example/corvella/", {}},
      {"40 characters after the comma", head + "a.pak," + kHexA + "01234567\n", true,
       "http://cdn.example/corvella/", {{L"a.pak", "a.pak", kHexA}}},
      {"short digest: no entry", head + "a.pak,abc\n", true, "http://cdn.example/corvella/", {}},
      {"comma at the end: no entry", head + "a.pak,\n", true, "http://cdn.example/corvella/", {}},
      {"lines without comma take no slot",
       head + "\n# files\na.pak," + kHexA + "\nno comma here\n\nb.pak," + kHexB + "\n", true,
       "http://cdn.example/corvella/",
       {{L"a.pak", "a.pak", kHexA}, {L"b.pak", "b.pak", kHexB}}},
      {"GBK path", head + "\xd6\xd0\xce\xc4\\\xcd\xbc.png," + kHexA + "\n", true,
       "http://cdn.example/corvella/",
       {{L"中文\\图.png", "\xd6\xd0\xce\xc4\\\xcd\xbc.png", kHexA}}},
      {"GBK trail byte 0x5C is no separator", head + "\x95\x5c.txt," + kHexA + "\n", true,
       "http://cdn.example/corvella/", {{L"\u661e.txt", "\x95\x5c.txt", kHexA}}},
      {"unsafe entries are passed over",
       head + "..\\evil.exe," + kHexA + "\nC:\\Windows\\x.dll," + kHexA + "\n\\x," + kHexA +
           "\nok.pak," + kHexB + "\na\\..\\..\\b," + kHexA + "\n," + kHexA + "\n",
       true, "http://cdn.example/corvella/", {{L"ok.pak", "ok.pak", kHexB}}},
      {"relative path kept verbatim", head + " Data\\A b.PAK," + kHexA + "\n", true,
       "http://cdn.example/corvella/", {{L" Data\\A b.PAK", " Data\\A b.PAK", kHexA}}},
      {"slashes kept as written", head + "new/d.pak," + kHexA + "\n", true, "http://cdn.example/corvella/",
       {{L"new/d.pak", "new/d.pak", kHexA}}},

      // A size after the digest; anything else there leaves the entry without
      // one, never drops it.
      {"sizes after the digest",
       head + "a.pak," + kHexA + ",5000\nb.pak," + kHexB + ",0\nc.pak," + kHexA + "\nd.pak," + kHexB +
           ", 42 \ne.pak," + kHexA + ",1125899906842624\n",
       true, "http://cdn.example/corvella/",
       {{L"a.pak", "a.pak", kHexA, 5000},
        {L"b.pak", "b.pak", kHexB, 0},
        {L"c.pak", "c.pak", kHexA},
        {L"d.pak", "d.pak", kHexB, 42},
        {L"e.pak", "e.pak", kHexA, 1125899906842624}}},
      {"malformed sizes are absent",
       head + "a.pak," + kHexA + ",-5\nb.pak," + kHexA + ",+5\nc.pak," + kHexA + ",12abc\nd.pak," + kHexA +
           ",\ne.pak," + kHexA + ",1 000\nf.pak," + kHexA + " 5000\ng.pak," + kHexA + ",,5000\nh.pak," + kHexA +
           ",1125899906842625\ni.pak," + kHexA + ",99999999999999999999999\nj.pak," + kHexA + ",0x10\nk.pak,abc,5000\n",
       true, "http://cdn.example/corvella/",
       {{L"a.pak", "a.pak", kHexA},
        {L"b.pak", "b.pak", kHexA},
        {L"c.pak", "c.pak", kHexA},
        {L"d.pak", "d.pak", kHexA},
        {L"e.pak", "e.pak", kHexA},
        {L"f.pak", "f.pak", kHexA},
        {L"g.pak", "g.pak", kHexA},
        {L"h.pak", "h.pak", kHexA},
        {L"i.pak", "i.pak", kHexA},
        {L"j.pak", "j.pak", kHexA}}},
  };
}

// Compares one read result with a case; the fatal ASSERT on the entry count returns from this
// function before any index beyond the shorter list is used.
void CheckManifest(const ManifestCase& c, const ManifestResult& r) {
  EXPECT_EQ(r.open, c.open);
  EXPECT_EQ(r.baseUrl, c.baseUrl);
  ASSERT_EQ(r.entries.size(), c.entries.size());
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    SCOPED_TRACE(i);
    // relWide is compared with EXPECT_TRUE and == so a wide string never has to be printed on
    // failure.
    EXPECT_TRUE(r.entries[i].relWide == c.entries[i].relWide);
    EXPECT_EQ(r.entries[i].relAnsi, c.entries[i].relAnsi);
    ASSERT_EQ(c.entries[i].digest.size(), 32u);
    // Building the string with an explicit length of 32 compares all 32 bytes even if a NUL sits
    // among them.
    EXPECT_EQ(std::string(r.entries[i].digest, 32), c.entries[i].digest);
    // The reader's digest buffer has a 33rd byte that must hold a terminating NUL, so it can also
    // be used as a C string.
    EXPECT_EQ(r.entries[i].digest[32], '\0');
    EXPECT_EQ(r.entries[i].size, c.entries[i].size);
  }
}

// Same pass as ReadManifest but from memory through OpenBytes; no file is involved and its return
// value is not checked.
ManifestResult ReadManifestBytes(const std::string& content) {
  ManifestResult r;
  UpdateManifestReader reader;
  reader.OpenBytes(content);
  r.open = reader.ReadServiceFlag();
  r.baseUrl = reader.ReadBaseUrl();
  UpdateManifestReader::Entry e;
  while (reader.NextEntry(e)) r.entries.push_back(e);
  return r;
}

// Each case runs through both the file reader and the in-memory reader, so the two entry points
// must agree on every row.
TEST(ManifestTest, ReadsFlagBaseUrlAndEntries) {
  TempDir dir;
  for (const auto& c : ManifestCases()) {
    SCOPED_TRACE(c.name);
    CheckManifest(c, ReadManifest(dir, c.content));
    CheckManifest(c, ReadManifestBytes(c.content));
  }
}

// Converting every case to CR LF must leave flag, base URL and entries unchanged, so line ends are
// stripped before any field is parsed.
TEST(ManifestTest, CrLfLineEndsGiveTheSameResult) {
  TempDir dir;
  for (const auto& c : ManifestCases()) {
    SCOPED_TRACE(c.name);
    CheckManifest(c, ReadManifest(dir, ToCrLf(c.content)));
  }
}

// The lines NextEntry passes over are told, in order and with the reason,
// and EntryLine gives the whole line of each entry it takes; lines 1 and 2
// are never entry lines.
TEST(ManifestTest, TellsTheLinesItPassesOver) {
  using Skipped = UpdateManifestReader::Skipped;
  // One case: manifest text, the skipped lines expected in report order with their reasons, and
  // the EntryLine text after each taken entry.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, Skipped>> skipped;
    std::vector<std::string> entryLines;
  };
  // The "s" suffix makes the first operand a std::string so + concatenates instead of adding
  // pointers.
  const std::string a = "a.pak,"s + kHexA;
  // The unsafe-path rows show ",x" and "C:\\w.dll," reported as UnsafePath although neither has a
  // digest, so the path is judged before the digest; reported lines carry no CR.
  const Case cases[] = {
      {"nothing passed over", "1\nhttp://h/\n" + a + "\n", {}, {a}},
      {"lines 1 and 2 are no entries", "no comma\nno, entry\n", {}, {}},
      {"blank and note lines", "1\nu\n\n# files\n" + a + "\r\n\r\n",
       {{"", Skipped::NoComma}, {"# files", Skipped::NoComma}, {"", Skipped::NoComma}}, {a}},
      {"unsafe paths",
       "1\nu\n..\\evil.exe,"s + kHexA + "\n" + a + "\n,x\nC:\\w.dll,\n",
       {{"..\\evil.exe,"s + kHexA, Skipped::UnsafePath}, {",x", Skipped::UnsafePath},
        {"C:\\w.dll,", Skipped::UnsafePath}},
       {a}},
      {"a short digest is passed over", "1\nu\nb.pak,abc", {{"b.pak,abc", Skipped::NoDigest}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifestReader reader;
    reader.OpenBytes(c.content);
    std::vector<std::pair<std::string, Skipped>> skipped;
    // The callback must be registered before the reads so no skipped line is missed; it copies the
    // string_view, which may not outlive the call.
    reader.OnSkippedLine([&](std::string_view line, Skipped why) { skipped.emplace_back(std::string(line), why); });
    reader.ReadServiceFlag();
    reader.ReadBaseUrl();
    std::vector<std::string> entryLines;
    // EntryLine is read right after each successful NextEntry, so it refers to the entry just
    // taken.
    for (UpdateManifestReader::Entry e; reader.NextEntry(e);) entryLines.push_back(reader.EntryLine());
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(entryLines, c.entryLines);
  }
}

// A short digest is no entry, even when it is the start of the file's own:
// nothing unverified is ever placed.
TEST(ManifestTest, ShortDigestIsNoEntry) {
  // Builds the real digest of empty input and shows a six-digit prefix of it is refused while the
  // full 32 digits are accepted.
  TempDir dir;
  unsigned char digest[16];
  // Init followed directly by Final, with no data in between, gives the digest of zero bytes.
  Md5Context ctx;
  Md5Init(ctx);
  Md5Final(ctx, digest);
  // Room for 32 hex characters plus one more byte; text is later concatenated as a C string.
  char text[33];
  DigestToHex(digest, text);
  // "d41d8c" is the start of the empty input's digest.
  ASSERT_EQ(std::string(text, 6), "d41d8c");
  EXPECT_TRUE(ReadManifest(dir, "1\nu\nempty.bin,d41d8c\n").entries.empty());
  const ManifestResult whole = ReadManifest(dir, "1\nu\nempty.bin,"s + text + "\n");
  ASSERT_EQ(whole.entries.size(), 1u);
  // CompareDigest returns 0 when the manifest digest equals the computed one.
  EXPECT_EQ(CompareDigest(text, whole.entries[0].digest), 0);
}

// Which lines are entries (manifest/entry_names.h), read as the check reads
// them: every line passed over is told with its reason, and the entries are
// the first line of each file as Windows names files.
TEST(ManifestTest, PassesOverLinesThatAreNoEntries) {
  using Skipped = UpdateManifestReader::Skipped;
  struct Case {
    const char* name;
    std::vector<std::string> lines;                               // after lines 1 and 2
    std::vector<std::pair<std::string, Skipped>> skipped;         // in the order told
    std::vector<std::pair<std::wstring, std::string>> entries;    // path and digest
  };
  const std::string a = kHexA, b = kHexB;
  // In the work-file row a.pak.tmp comes before a.pak and is still skipped, so that reason needs
  // the whole list and is told after the per-line reasons; this is why ReadAllEntries is used
  // below.
  const Case cases[] = {
      // Digests: exactly 32 lowercase hexadecimal digits after the comma.
      {"uppercase digest", {"a.pak,0123456789ABCDEF0123456789abcdef"},
       {{"a.pak,0123456789ABCDEF0123456789abcdef", Skipped::NoDigest}}, {}},
      {"short digest", {"Setup.exe,0123abcd"}, {{"Setup.exe,0123abcd", Skipped::NoDigest}}, {}},
      {"31 digits and a size", {"a.pak," + a.substr(0, 31) + ",5"},
       {{"a.pak," + a.substr(0, 31) + ",5", Skipped::NoDigest}}, {}},
      {"not hexadecimal", {"a.pak," + a.substr(0, 31) + "g"}, {{"a.pak," + a.substr(0, 31) + "g", Skipped::NoDigest}},
       {}},
      {"a blank inside", {"a.pak, " + a.substr(0, 31)}, {{"a.pak, " + a.substr(0, 31), Skipped::NoDigest}}, {}},
      {"nothing after the comma", {"a.pak,"}, {{"a.pak,", Skipped::NoDigest}}, {}},
      {"text after 32 digits is no digest's", {"a.pak," + a + " trailing text", "b.pak," + b + "0123"}, {},
       {{L"a.pak", a}, {L"b.pak", b}}},
      {"a line without a digest takes no name", {"c.pak,abc", "c.pak," + b}, {{"c.pak,abc", Skipped::NoDigest}},
       {{L"c.pak", b}}},
      // Names Windows folds together: the first line of a name wins.
      {"case-only duplicate", {"data\\big.pak," + a, "DATA\\BIG.PAK," + a},
       {{"DATA\\BIG.PAK," + a, Skipped::Duplicate}}, {{L"data\\big.pak", a}}},
      {"two digests, the first wins", {"c.pak," + a, "c.pak," + b}, {{"c.pak," + b, Skipped::Duplicate}},
       {{L"c.pak", a}}},
      {"slash and backslash", {"new/d.pak," + a, "NEW\\d.pak," + b}, {{"NEW\\d.pak," + b, Skipped::Duplicate}},
       {{L"new/d.pak", a}}},
      {"letters beyond ASCII", {"\xa8\xa6.pak," + a, "\xa6\xa1.pak," + b, "\xa6\xc1.pak," + b, "\xa7\xd1.pak," + a,
                                "\xa7\xa1.pak," + b},
       // GBK: U+00E9 e acute (no upper case in GBK), Greek alpha upper and lower, Cyrillic a lower and upper.
       {{"\xa6\xc1.pak," + b, Skipped::Duplicate}, {"\xa7\xa1.pak," + b, Skipped::Duplicate}},
       {{L"\u00e9.pak", a}, {L"\u0391.pak", b}, {L"\u0430.pak", a}}},
      {"other characters differ", {"\xb0\xb2.pak," + a, "\xb0\xb3.pak," + b}, {},
       {{L"\u5b89.pak", a}, {L"\u4ffa.pak", b}}},
      // Trailing dots and blanks, which Windows drops.
      {"trailing dot",
       {"a.pak," + a, "a.pak.," + b, "dir.\\x.pak," + b, "b.pak ," + b, "dir \\y.pak," + b, "a..b.pak," + b},
       {{"a.pak.," + b, Skipped::TrailingDotOrBlank},
        {"dir.\\x.pak," + b, Skipped::TrailingDotOrBlank},
        {"b.pak ," + b, Skipped::TrailingDotOrBlank},
        {"dir \\y.pak," + b, Skipped::TrailingDotOrBlank}},
       {{L"a.pak", a}, {L"a..b.pak", b}}},
      // Devices, also with an extension and in a folder.
      {"device names",
       {"nul.wav," + a, "CON," + a, "sub\\aux.dat," + a, "Com1.txt," + a, "lpt9," + a, "CONIN$," + a,
        "conout$.log," + a, "nul .txt," + a, "prn\\x.pak," + a, "com10," + a, "console.txt," + a, "nul_x.wav," + a,
        "lpt," + a, "x.nul," + a},
       {{"nul.wav," + a, Skipped::DeviceName},
        {"CON," + a, Skipped::DeviceName},
        {"sub\\aux.dat," + a, Skipped::DeviceName},
        {"Com1.txt," + a, Skipped::DeviceName},
        {"lpt9," + a, Skipped::DeviceName},
        {"CONIN$," + a, Skipped::DeviceName},
        {"conout$.log," + a, Skipped::DeviceName},
        {"nul .txt," + a, Skipped::DeviceName},
        {"prn\\x.pak," + a, Skipped::DeviceName}},
       {{L"com10", a}, {L"console.txt", a}, {L"nul_x.wav", a}, {L"lpt", a}, {L"x.nul", a}}},
      // The program's own files at the root, in any case; in a folder they are game files.
      {"the program's own files",
       {"update.txt," + a, "SETUP.TXT," + a, "cvdigest.dat," + a, "CvDigest.DAT," + b, "update.txt.sig," + a,
        "cvdigest.dat.tmp," + a, "sub\\update.txt," + a, "sub\\cvdigest.dat," + a, "setup.txt.bak," + a},
       {{"update.txt," + a, Skipped::ProgramFile},
        {"SETUP.TXT," + a, Skipped::ProgramFile},
        {"cvdigest.dat," + a, Skipped::ProgramFile},
        {"CvDigest.DAT," + b, Skipped::ProgramFile},
        {"update.txt.sig," + a, Skipped::ProgramFile},
        {"cvdigest.dat.tmp," + a, Skipped::ProgramFile}},
       {{L"sub\\update.txt", a}, {L"sub\\cvdigest.dat", a}, {L"setup.txt.bak", a}}},
      // Work files of other entries, listed before or after them; told after the lines above.
      {"work files of other entries",
       {"a.pak.tmp," + a, "a.pak," + a, "A.PAK.des," + a, "a.pak.DLT," + a, "a.pak.cvblocks," + a,
        "data/b.pak.tmp," + a, "DATA\\B.PAK," + b, "c.tmp," + a, "d.pak.tmp.des," + a, "e.bak," + a},
       {{"a.pak.tmp," + a, Skipped::WorkFile},
        {"A.PAK.des," + a, Skipped::WorkFile},
        {"a.pak.DLT," + a, Skipped::WorkFile},
        {"a.pak.cvblocks," + a, Skipped::WorkFile},
        {"data/b.pak.tmp," + a, Skipped::WorkFile}},
       {{L"a.pak", a}, {L"DATA\\B.PAK", b}, {L"c.tmp", a}, {L"d.pak.tmp.des", a}, {L"e.bak", a}}},
      {"a work file's own name is skipped by its line first",
       {"nul.pak," + a, "nul.pak.tmp," + a, "x.pak," + a, "x.pak.des,abc"},
       {{"nul.pak," + a, Skipped::DeviceName}, {"nul.pak.tmp," + a, Skipped::DeviceName},
        {"x.pak.des,abc", Skipped::NoDigest}},
       {{L"x.pak", a}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CR LF line ends throughout, so every reported line must come back without its CR to match
    // c.lines.
    std::string content = "1\r\nhttp://h/\r\n";
    for (const std::string& line : c.lines) content += line + "\r\n";
    UpdateManifestReader reader;
    reader.OpenBytes(content);
    std::vector<std::pair<std::string, Skipped>> skipped;
    reader.OnSkippedLine([&](std::string_view line, Skipped why) { skipped.emplace_back(std::string(line), why); });
    reader.ReadServiceFlag();
    reader.ReadBaseUrl();
    std::vector<std::pair<std::wstring, std::string>> entries;
    // ReadAllEntries reads every remaining line before returning, letting duplicate and work-file
    // checks see later lines.
    for (const UpdateManifestReader::Entry& e : reader.ReadAllEntries()) {
      entries.emplace_back(e.relWide, std::string(e.digest, 32));
      // Each entry's line must equal one of the input lines, proving line holds the text without
      // line end.
      EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), e.line), c.lines.end()) << e.line;
    }
    EXPECT_EQ(skipped, c.skipped);
    // Compared with EXPECT_TRUE because the pairs hold wide strings; the count is printed instead.
    EXPECT_TRUE(entries == c.entries) << entries.size();
  }
}

// A signed pair must give a usable digest on every line with a comma,
// whatever else keeps the line from being an entry.
TEST(ManifestTest, EntryLinesWithoutDigest) {
  const std::string a = kHexA;
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // "# a note" has no comma and "nul," + a has a digest, so neither is listed; a.pak followed by a
  // bare comma is listed, showing a duplicate path does not matter here.
  const Case cases[] = {
      {"every line with a digest", "1\r\nu\r\na.pak," + a + ",5\r\n# a note\r\nb.pak," + a + "\r\nnul," + a + "\r\n",
       {}},
      {"lines 1 and 2 are no entries", "1,x\r\nhttp://h/,x\r\n", {}},
      {"the installer's line", "1\r\nu\r\nSetup.exe,0123abcd\r\na.pak," + a + "\r\n", {"Setup.exe,0123abcd"}},
      {"also a line passed over for its path or name", "1\r\nu\r\n..\\x,abc\r\nnul,ABC\r\na.pak," + a + "\r\na.pak,\r\n",
       {"..\\x,abc", "nul,ABC", "a.pak,"}},
      {"an uppercase digest", "1\nu\nb.pak,0123456789ABCDEF0123456789ABCDEF", {"b.pak,0123456789ABCDEF0123456789ABCDEF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EntryLinesWithoutDigest(c.content), c.lines);
  }
}

// Device names match without regard to case, with an extension, with blanks before the dot, and
// with superscript digits one to nine after COM or LPT.
TEST(ManifestTest, DeviceNames) {
  const std::wstring devices[] = {L"CON",    L"con",    L"Prn",     L"aux",      L"NUL",      L"nul.wav",
                                  L"nul.tar.gz", L"COM0", L"com9",  L"LPT0",     L"lpt9.txt", L"conin$",
                                  L"CONOUT$", L"nul ",  L"nul  .x", L"COM\u00b9", L"lpt\u00b3.x"};
  for (const std::wstring& d : devices) EXPECT_TRUE(IsDeviceName(d)) << fs::path(d).string();
  // Refused: extra letters, COM10, bare LPT, a leading blank or dot, the device word as an
  // extension, and full-width letters.
  const std::wstring names[] = {L"", L"CONX", L"con_", L"nul-1", L"COM10", L"LPT", L"COMA", L"com\u00b4", L".nul",
                                L"x.con", L"conin", L"con$", L" nul", L"\uff2e\uff35\uff2c"};
  for (const std::wstring& n : names) EXPECT_FALSE(IsDeviceName(n)) << fs::path(n).string();
}

// A reader whose Open failed must still answer the later calls with false or empty results.
TEST(ManifestTest, MissingFileCannotBeOpened) {
  TempDir dir;
  UpdateManifestReader reader;
  EXPECT_FALSE(reader.Open((dir.path() / "absent.txt").wstring()));
  // Opening a folder fails just as an absent file does.
  EXPECT_FALSE(reader.Open(dir.path().wstring()));  // a folder
  EXPECT_FALSE(reader.ReadServiceFlag());
  EXPECT_EQ(reader.ReadBaseUrl(), "");
  UpdateManifestReader::Entry e;
  EXPECT_FALSE(reader.NextEntry(e));
}

// 2500 entries check that reading does not stop at some buffer or line count; the last entry must
// be f2499.pak.
TEST(ManifestTest, ManyEntriesAreAllRead) {
  TempDir dir;
  std::string content = "1\nhttp://h/\n";
  for (int i = 0; i < 2500; ++i) content += "f" + std::to_string(i) + ".pak," + kHexA + "\n";
  const ManifestResult r = ReadManifest(dir, content);
  ASSERT_EQ(r.entries.size(), 2500u);
  EXPECT_TRUE(r.entries.back().relWide == L"f2499.pak");
}

// IsSafeRelativePath refuses anything that could leave the target folder or name something other
// than a plain file.
TEST(ManifestTest, RelativePathSafety) {
  // Refused kinds: empty, drive-based, rooted and share paths, dot segments, doubled or trailing
  // separators, colons, reserved punctuation, control characters and an embedded NUL.
  const std::wstring unsafe[] = {
      L"",
      L"C:\\x",
      L"c:x",
      L"\\x",
      L"/x",
      L"\\\\server\\share\\x",
      L"a\\..\\b",
      L"a/../b",
      L"..",
      L".",
      L"a\\\\b",
      L"a//b",
      L"a:b",
      L"a.pak:stream",
      L"a\\.\\b",
      L"a\\...\\b",
      L"a\\. \\b",
      L"con<",
      L"a>b",
      L"a\"b",
      L"a|b",
      L"a?b",
      L"a*b",
      L"a\tb",
      L"a\nb",
      std::wstring(L"a\0b", 3),
      L"a\\",
      L"a/",
  };
  for (const auto& p : unsafe) {
    EXPECT_FALSE(IsSafeRelativePath(p)) << fs::path(p).string();
  }

  // A leading dot and a segment such as "..a" are ordinary names, not dot segments.
  const std::wstring safe[] = {
      L"data\\sub\\file.pak",
      L"中文\\图.png",
      L"a/b.pak",
      L".hidden",
      L"a b.txt",
      L"Setup.exe",
      L"\u661e\\x.txt",
      L"v1.2\\..a",
  };
  for (const auto& p : safe) {
    EXPECT_TRUE(IsSafeRelativePath(p)) << fs::path(p).string();
  }
}

// EntryDownloadUrl appends the relative path to the base URL, turning backslashes into slashes and
// percent-escaping bytes with uppercase hex.
TEST(ManifestTest, DownloadUrl) {
  const std::string base = "http://cdn.example/corvella/";
  struct Case {
    std::string base;
    std::wstring rel;
    std::wstring url;
  };
  // Non-ASCII characters are escaped as their GBK bytes; the trail byte 0x5C of U+661E becomes %5C
  // and never a slash.
  const Case cases[] = {
      {base, L"data\\sub\\file.pak", L"http://cdn.example/corvella/data/sub/file.pak"},
      {base, L"a b.txt", L"http://cdn.example/corvella/a%20b.txt"},
      {base, L"中文\\图.png", L"http://cdn.example/corvella/%D6%D0%CE%C4/%CD%BC.png"},
      {base, L"100%.txt", L"http://cdn.example/corvella/100%25.txt"},
      {base, L"\u661e\\x.txt", L"http://cdn.example/corvella/%95%5C/x.txt"},
      {base, L"a/b~c-d_e.f", L"http://cdn.example/corvella/a/b~c-d_e.f"},
      {base, L"x+y&z=#;.txt", L"http://cdn.example/corvella/x%2By%26z%3D%23%3B.txt"},
      // Not expressible in GBK: sent as UTF-8.
      {base, L"\U0001F600\\a.png", L"http://cdn.example/corvella/%F0%9F%98%80/a.png"},
      {base, L"", L"http://cdn.example/corvella/"},
      // The base URL as written; bytes that may not stand in a URL are escaped.
      {"http://h/a%20b/?q=", L"f", L"http://h/a%20b/?q=f"},
      {"http://h/my dir/\xd6\xd0/", L"f", L"http://h/my%20dir/%D6%D0/f"},
  };
  for (const auto& c : cases) {
    const std::wstring url = EntryDownloadUrl(c.base, c.rel);
    EXPECT_TRUE(url == c.url) << fs::path(c.rel).string() << " -> " << fs::path(url).string();
    // Every character of the resulting address must be plain ASCII.
    for (wchar_t ch : url) EXPECT_LT(static_cast<std::uint32_t>(ch), 0x80u);
  }
}

// ReadSetupFile returns the first line of the setup file as wide text, trimmed at the end only.
TEST(ManifestTest, ReadSetupFile) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::wstring expected;
  };
  // The 600-byte row shows at most 511 bytes are read; an empty file gives an empty string, not an
  // absent result.
  const Case cases[] = {
      {"CR LF", "Setup.exe\r\n", L"Setup.exe"},
      {"plain", "Setup.exe", L"Setup.exe"},
      {"trailing blanks and line ends", "Setup.exe \t\r\n\r\n", L"Setup.exe"},
      {"leading blanks kept", "  bin\\Setup.exe -q\n", L"  bin\\Setup.exe -q"},
      {"GBK", "\xb0\xb2\xd7\xb0\\Setup.exe\n", L"安装\\Setup.exe"},
      {"NUL cuts", "Setup.exe\0-evil\n"s, L"Setup.exe"},
      {"600 bytes", std::string(511, 'a') + std::string(89, 'b'), std::wstring(511, L'a')},
      {"empty", "", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = ReadSetupFile(dir.Write("setup.txt", c.content));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(*text == c.expected) << fs::path(*text).string();
  }
  // An absent file and a folder both give no value.
  EXPECT_FALSE(ReadSetupFile((dir.path() / "absent.txt").wstring()).has_value());
  EXPECT_FALSE(ReadSetupFile(dir.path().wstring()).has_value());

  // The installer command: download folder + setup text.
  const auto setup = ReadSetupFile(dir.Write("setup.txt", "Setup.exe\r\n"));
  ASSERT_TRUE(setup.has_value());
  // EntryLocalPath joins the folder, which already ends in a backslash, with the setup text.
  EXPECT_TRUE(EntryLocalPath(L"D:\\Game\\", *setup) == L"D:\\Game\\Setup.exe");
}

// The installer line is resolved against the listed files as Windows
// resolves an unquoted command line: shortest blank-bounded prefix first,
// ".exe" added to a name without extension; a quoted program as it stands.
TEST(ManifestTest, ResolveInstallerLine) {
  // Each case resolves installer text against the listed relative paths; an empty expected value
  // means refused.
  struct Case {
    const char* name;
    std::wstring text;
    std::vector<std::wstring> listed;
    std::optional<InstallerLine> expected;
  };
  // An empty optional, used for every refused row.
  const std::optional<InstallerLine> kUnusable;
  const std::vector<std::wstring> kSetup = {L"data\\a.pak", L"Setup.exe"};
  // Blank-bounded prefixes are tried shortest first, so "Corvella Setup.exe /S" with Corvella.exe
  // listed resolves to Corvella.exe and the rest becomes arguments.
  const Case cases[] = {
      // Names with blanks or without ".exe".
      {"blank in the name", L"Corvella Setup.exe", {L"Corvella Setup.exe"}, InstallerLine{L"Corvella Setup.exe", L""}},
      {"blank in the name, arguments", L"Corvella Setup.exe /S", {L"Corvella Setup.exe"},
       InstallerLine{L"Corvella Setup.exe", L"/S"}},
      {"no extension", L"Setup", kSetup, InstallerLine{L"Setup.exe", L""}},
      {"no extension, arguments", L"Setup /S", kSetup, InstallerLine{L"Setup.exe", L"/S"}},
      {"blanks in folder and name", L"sub dir\\Game Setup.exe -x", {L"sub dir\\Game Setup.exe", L"sub.exe.txt"},
       InstallerLine{L"sub dir\\Game Setup.exe", L"-x"}},
      {"shortest prefix wins", L"Corvella Setup.exe /S", {L"Corvella Setup.exe", L"Corvella.exe"},
       InstallerLine{L"Corvella.exe", L"Setup.exe /S"}},
      {"no extension in a folder with a dot", L"v1.2\\Setup -q", {L"v1.2\\Setup.exe"},
       InstallerLine{L"v1.2\\Setup.exe", L"-q"}},
      {"tab bounds a prefix", L"Corvella\tSetup.exe", {L"Corvella.exe"}, InstallerLine{L"Corvella.exe", L"Setup.exe"}},
      {"two blanks inside the name", L"Corvella  Setup.exe", {L"Corvella  Setup.exe"},
       InstallerLine{L"Corvella  Setup.exe", L""}},
      {"other case than listed", L"setup.EXE", kSetup, InstallerLine{L"setup.EXE", L""}},
      // The forms that worked before.
      {"program only", L"Setup.exe", kSetup, InstallerLine{L"Setup.exe", L""}},
      {"arguments", L"Setup.exe /S", kSetup, InstallerLine{L"Setup.exe", L"/S"}},
      {"quoted", L"\"Setup.exe\" /S", kSetup, InstallerLine{L"Setup.exe", L"/S"}},
      {"quoted without blank", L"\"Setup.exe\"/S", kSetup, InstallerLine{L"Setup.exe", L"/S"}},
      {"quoted with blanks", L"\"My Game\\Setup.exe\"", {L"My Game\\Setup.exe"},
       InstallerLine{L"My Game\\Setup.exe", L""}},
      {"arguments as written", L"Setup.exe\t /S  /D=\"C:\\a b\"", kSetup,
       InstallerLine{L"Setup.exe", L"/S  /D=\"C:\\a b\""}},
      {"blanks around", L"  \tSetup.exe -q \t", kSetup, InstallerLine{L"Setup.exe", L"-q"}},
      {"sub-folder", L"sub\\Setup.exe", {L"sub\\Setup.exe"}, InstallerLine{L"sub\\Setup.exe", L""}},
      {"GBK folder", L"安装\\Setup.exe", {L"安装\\Setup.exe"}, InstallerLine{L"安装\\Setup.exe", L""}},
      // Refused.
      {"quoted stays as it is", L"\"Setup\" /S", kSetup, kUnusable},
      {"quoted name cut at a blank is not resolved", L"\"Corvella\" Setup.exe", {L"Corvella Setup.exe"}, kUnusable},
      {"listed without extension", L"Setup", {L"Setup"}, kUnusable},
      {"not listed", L"Other.exe /S", kSetup, kUnusable},
      {"nothing listed", L"Setup.exe", {}, kUnusable},
      {"empty", L"", kSetup, kUnusable},
      {"blanks only", L" \t ", kSetup, kUnusable},
      {"empty quotes", L"\"\" /S", kSetup, kUnusable},
      {"quote not closed", L"\"Setup.exe /S", kSetup, kUnusable},
      {"leaves the folder", L"..\\..\\windows\\system32\\cmd.exe", {L"..\\..\\windows\\system32\\cmd.exe"}, kUnusable},
      {"leaves the folder quoted", L"\"..\\Setup.exe\" /S", {L"..\\Setup.exe"}, kUnusable},
      {"dots inside", L"sub\\..\\..\\Setup.exe", {L"sub\\..\\..\\Setup.exe"}, kUnusable},
      {"drive", L"C:\\x\\Setup.exe", {L"C:\\x\\Setup.exe"}, kUnusable},
      {"drive relative", L"C:Setup.exe", {L"C:Setup.exe"}, kUnusable},
      {"leading separator", L"\\Setup.exe", {L"\\Setup.exe", L"Setup.exe"}, kUnusable},
      {"network share", L"\\\\host\\share\\Setup.exe", kSetup, kUnusable},
      {"quote inside the program", L"Set\"up.exe", {L"Set\"up.exe"}, kUnusable},
      {"line end inside the program", L"Setup.exe\r\n/S", kSetup, kUnusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<InstallerLine> got = ResolveInstallerLine(c.text, c.listed);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(got->program == c.expected->program) << fs::path(got->program).string();
      EXPECT_TRUE(got->arguments == c.expected->arguments) << fs::path(got->arguments).string();
      // Every accepted program must also pass IsSafeRelativePath.
      EXPECT_TRUE(IsSafeRelativePath(got->program));
    }
  }
}

// SameRelativePath treats paths as equal when they differ only by letter case or by slash versus
// backslash.
TEST(ManifestTest, SameRelativePath) {
  const std::pair<std::wstring, std::wstring> same[] = {
      {L"Setup.exe", L"setup.EXE"},
      {L"sub\\Setup.exe", L"SUB/setup.exe"},
      {L"Ärger\\Ωmega.exe", L"ärger\\ωMEGA.exe"},
      {L"Установка.exe", L"установка.EXE"},
      {L"安装\\Setup.exe", L"安装\\SETUP.exe"},
  };
  for (const auto& [a, b] : same) EXPECT_TRUE(SameRelativePath(a, b)) << fs::path(a).string();
  // A trailing blank, a different folder, a different ideograph or two unrelated symbols keep
  // paths apart.
  const std::pair<std::wstring, std::wstring> different[] = {
      {L"Setup.exe", L"Setup.ex"},
      {L"Setup.exe", L"Setup.exe "},
      {L"sub\\Setup.exe", L"sub2\\Setup.exe"},
      {L"安装.exe", L"安裝.exe"},
      {L"a\u00f7.exe", L"a\u00d7.exe"},
  };
  for (const auto& [a, b] : different) EXPECT_FALSE(SameRelativePath(a, b)) << fs::path(a).string();
}

TEST(ManifestTest, LocalPathIsFolderAndRelativePath) {
  const std::wstring dirs[] = {L"D:\\Game\\", L"C:\\下载\\Corvella\\"};
  const std::wstring rels[] = {L"data\\a.pak", L"中文\\图.png", L"x"};
  for (const auto& d : dirs) {
    for (const auto& r : rels) {
      const std::wstring local = EntryLocalPath(d, r);
      // The local path is exactly folder plus relative path; nothing is inserted between them.
      EXPECT_TRUE(local == d + r);
    }
    // A slash separates folders as a backslash does; the address keeps it as written.
    EXPECT_TRUE(EntryLocalPath(d, L"new/sub\\d.pak") == d + L"new\\sub\\d.pak");
  }
  EXPECT_TRUE(EntryDownloadUrl("http://h/", L"new/sub\\d.pak") == L"http://h/new/sub/d.pak");
}

// Names as Windows compares them: the file system's upper-casing, one
// character for one, the same for every language.
TEST(ManifestTest, FoldedName) {
  // Each pair is a name and its folded form; the folded form must also count as the same path as
  // the original.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"data/Big.pak", L"DATA\\BIG.PAK"},
      {L"\u00e0\u00fe\u00ff\u00f7\u00df", L"\u00c0\u00de\u0178\u00f7\u00df"},  // Latin-1: the sign and sharp s stay
      {L"i\u0101\u017e", L"I\u0100\u017d"},  // no Turkish dotted capital for i
      {L"\u01ce\u01dc\u0101\u01f9\u1e3f\u0251\u0261", L"\u01cd\u01db\u0100\u01f8\u1e3e\u2c6d\ua7ac"},  // pinyin
      {L"\u03b1\u03c9\u03c2", L"\u0391\u03a9\u03c2"},   // Greek
      {L"\u0430\u044f\u0451", L"\u0410\u042f\u0401"},   // Cyrillic
      {L"\uff41\uff5a\u2170\u2179", L"\uff21\uff3a\u2160\u2169"},  // full-width Latin, small Roman numerals
      {L"\u5b89\u88c5 1.exe", L"\u5b89\u88c5 1.EXE"},
  };
  for (const auto& [name, folded] : cases) {
    EXPECT_TRUE(FoldedName(name) == folded) << fs::path(name).string();
    EXPECT_TRUE(SameRelativePath(name, folded)) << fs::path(name).string();
  }
}

// The native stand-in of the ANSI code page (GBK through iconv).
TEST(AnsiTextTest, GbkConversions) {
  EXPECT_TRUE(AnsiToWide("\xd6\xd0\xce\xc4") == L"中文");
  EXPECT_TRUE(AnsiToWide("abc") == L"abc");
  EXPECT_TRUE(AnsiToWide("") == L"");
  EXPECT_EQ(WideToAnsi(L"中文\\图.png"), std::optional<std::string>("\xd6\xd0\xce\xc4\\\xcd\xbc.png"));
  EXPECT_EQ(WideToAnsi(L""), std::optional<std::string>(""));
  // Characters with no GBK form give no value instead of a lossy result; U+FFFD itself is one of
  // them.
  EXPECT_FALSE(WideToAnsi(L"a\U0001F600").has_value());
  EXPECT_FALSE(WideToAnsi(L"\uFFFD").has_value());
  EXPECT_FALSE(WideToAnsi(L"\u0151").has_value());

  // Bytes that form no character become replacement characters, one per byte.
  EXPECT_TRUE(AnsiToWide("a\xff" "b") == L"a\uFFFD" "b");
  // A lead byte with no trail byte at the end also becomes one replacement character.
  EXPECT_TRUE(AnsiToWide("a\xd6") == L"a\uFFFD");  // lead byte cut off at the end

  // Longer than the conversion's working chunks.
  std::string gbk;
  std::wstring wide;
  // 3000 repeats make 9000 bytes, well past any single working chunk, so joins between chunks must
  // not split a character.
  for (int i = 0; i < 3000; ++i) {
    gbk += "\xd6\xd0x";
    wide += L"中x";
  }
  EXPECT_TRUE(AnsiToWide(gbk) == wide);
  EXPECT_EQ(WideToAnsi(wide), std::optional<std::string>(gbk));
}

// Each conversion has its own iconv state, so the check and the download
// worker may convert at the same time.
TEST(AnsiTextTest, ConcurrentConversionsAgree) {
  // Four threads each convert 500 times in both directions; each thread counts only its own slot,
  // so no counter is written by two threads.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        if (AnsiToWide("\xd6\xd0\xce\xc4\\\xcd\xbc.png") != L"中文\\图.png") ++failures[t];
        if (WideToAnsi(L"\u661e") != std::optional<std::string>("\x95\x5c")) ++failures[t];
      }
    });
  }
  // All threads are joined before the counts are read.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace cv
