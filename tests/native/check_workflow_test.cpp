// The update check against the publisher test server, a recording window and
// fake drives and registry.
#include "workflow_fixture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/text_encoding.h"
#include "workflow/digest_record.h"

namespace cvtest {
namespace {

using cv::kFolderButton;
using cv::kFolderLabel;
using cv::kPercentLabel;
using cv::kStartButton;
using cv::kStatusLabel;

class CheckTest : public WorkflowTest {
 protected:
  // Runs one check with a window and a host of its own, so that its boxes
  // and its end are told apart from those of the checks before it.
  void RunCheckOn(RecordingSurface& window, RecordingHost& endHost) {
    session->mainWindow = &window;
    session->statusLog.SetHost(endHost);
    RunCheck();
    session->statusLog.SetHost(host);
    session->mainWindow = &ui;
  }
  // Serves update.txt of the signed pair published now beside setup.txt of a
  // second signed pair, with the first pair's signature file or the second's.
  void ServeMixedPair(const cv::SigningKey& key, bool secondSignature) {
    const std::filesystem::path root = server.root();
    const std::string update1 = ReadAll(root / "update.txt");
    const std::string sig1 = ReadAll(root / "update.txt.sig");
    WriteAll(root / "update.txt", update1 + "data.pak," + Md5Hex("data") + "\r\n");
    WriteAll(root / "setup.txt", "Setup.exe /S\r\n");
    SignPublished(key, 1'700'000'500);
    WriteAll(root / "update.txt", update1);
    if (!secondSignature) WriteAll(root / "update.txt.sig", sig1);
  }
};

// The per-file decision, with the decided cases for stale partial files and
// failed size queries, as one table. Each row is one file of one manifest.
TEST_F(CheckTest, PerFileDecisionTable) {
  struct Row {
    const char* name;
    const char* local;       // "": missing; "same": identical; "other": different content
    std::size_t partial;     // bytes of a partial file (its prefix of the remote content); SIZE_MAX none
    const char* sidecar;     // nullptr: none; "same": this digest; "other": another; "short": 10 bytes
    bool served;             // false: the size query fails (404)
    int needs, differs, stale;
    std::uint64_t present, needed;  // this file's share of the totals
  };
  const std::size_t N = SIZE_MAX;
  const Row rows[] = {
      {"current", "same", N, nullptr, true, 0, 0, 0, 3000, 0},
      // A current file is not asked for: its size is its length on disk.
      {"current_not_served", "same", N, nullptr, false, 0, 0, 0, 3000, 0},
      {"changed", "other", 500, "same", true, 1, 1, 0, 0, 3000},
      {"missing", "", N, nullptr, true, 1, 0, 0, 0, 3000},
      {"resumable", "", 300, nullptr, true, 1, 0, 0, 300, 2700},
      {"resumable_with_sidecar", "", 1000, "same", true, 1, 0, 0, 1000, 2000},
      {"stale_sidecar", "", 1000, "other", true, 1, 0, 1, 0, 3000},
      {"short_sidecar", "", 1000, "short", true, 1, 0, 1, 0, 3000},
      {"complete_partial", "", 3000, "same", true, 1, 0, 0, 3000, 0},
      {"longer_partial", "", 4000, "same", true, 1, 0, 1, 0, 3000},
      {"size_query_fails", "", N, nullptr, false, 1, 0, 0, 0, 0},
      {"size_query_fails_with_partial", "", 200, nullptr, false, 1, 0, 0, 0, 0},
  };
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  std::vector<std::string> entries;
  for (const Row& r : rows) {
    const std::string rel = std::string("data\\") + r.name + ".pak";
    std::string content = TestContent(3000, static_cast<std::uint32_t>(entries.size() + 7));
    if (r.served) WriteAll(server.root() / "game" / "data" / (std::string(r.name) + ".pak"), content);
    entries.push_back(Entry(rel, content));
    const auto local = driveC / "game" / "data" / (std::string(r.name) + ".pak");
    if (std::string(r.local) == "same") WriteAll(local, content);
    if (std::string(r.local) == "other") WriteAll(local, content.substr(0, 100) + "x");
    if (r.partial != N) {
      std::string p = r.partial <= content.size() ? content.substr(0, r.partial) : content + std::string(r.partial - content.size(), 'z');
      WriteAll(local.string() + ".tmp", p);
    }
    if (r.sidecar) {
      std::string s = std::string(r.sidecar) == "same" ? Md5Hex(content)
                      : std::string(r.sidecar) == "other" ? Md5Hex("other")
                                                           : std::string("0123456789");
      WriteAll(local.string() + ".des", s);
    }
  }
  PublishManifest(entries);
  RunCheck();

  const auto list = List();
  ASSERT_EQ(list.size(), std::size(rows));
  std::uint64_t present = 0, needed = 0, total = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(list[i].needsDownload, r.needs);
    EXPECT_EQ(list[i].digestDiffers != 0, r.differs != 0);
    EXPECT_EQ(list[i].partialStale != 0, r.stale != 0);
    const bool sized = r.served || r.needs == 0;
    EXPECT_EQ(list[i].size, sized ? 3000u : 0u);
    present += r.present;
    needed += r.needed;
    total += sized ? 3000 : 0;
  }
  // Sizes are asked for the files to download only.
  for (const auto& q : Requests(server.url())) {
    EXPECT_EQ(q.path.find("/game/data/current"), std::string::npos) << q.method << " " << q.path;
  }
  EXPECT_EQ(session->totals.present.load(), present);
  EXPECT_EQ(session->totals.needed.load(), needed);
  EXPECT_EQ(session->totals.total.load(), total);
  // Files remain to be downloaded: not "nothing left", although some rows add no bytes.
  EXPECT_FALSE(session->phase.EveryFileInPlace());
  EXPECT_TRUE(session->phase.Checked());
}

// Sizes the manifest gives are taken as they are: no size query at all, and
// the same decisions as with sizes the server names (a partial file longer
// than the size is stale; a current file counts with its length on disk).
TEST_F(CheckTest, SizesFromTheManifestAreNeverAsked) {
  struct Row {
    const char* name;
    std::size_t size;
    const char* local;    // "": missing; "same": identical; "other": different content
    std::size_t partial;  // bytes of a partial file (its prefix of the content, then filler); SIZE_MAX none
    int needs, stale;
    std::uint64_t present, needed;
  };
  const std::size_t N = SIZE_MAX;
  const Row rows[] = {
      {"missing", 3000, "", N, 1, 0, 0, 3000},
      {"resumable", 3000, "", 300, 1, 0, 300, 2700},
      {"complete_partial", 3000, "", 3000, 1, 0, 3000, 0},
      {"longer_partial", 3000, "", 4000, 1, 1, 0, 3000},
      {"changed", 3000, "other", N, 1, 0, 0, 3000},
      {"current", 3000, "same", N, 0, 0, 3000, 0},
      {"empty", 0, "", N, 1, 0, 0, 0},
  };
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  std::vector<std::string> entries;
  std::uint64_t present = 0, needed = 0, total = 0;
  for (const Row& r : rows) {
    const std::string rel = std::string(r.name) + ".pak";
    const std::string content = Serve(rel, r.size, static_cast<std::uint32_t>(entries.size() + 3));
    entries.push_back(SizedEntry(rel, content));
    const auto local = driveC / "game" / rel;
    if (std::string(r.local) == "same") WriteAll(local, content);
    if (std::string(r.local) == "other") WriteAll(local, content.substr(0, 100) + "x");
    if (r.partial != N) {
      WriteAll(local.string() + ".tmp", r.partial <= content.size() ? content.substr(0, r.partial)
                                                                     : content + std::string(r.partial - content.size(), 'z'));
      WriteAll(local.string() + ".des", Md5Hex(content));
    }
    present += r.present;
    needed += r.needed;
    total += r.size;
  }
  PublishManifest(entries);
  RunCheck();

  const auto list = List();
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(list[i].sizeKnown);
    EXPECT_EQ(list[i].size, r.size);
    EXPECT_EQ(list[i].needsDownload, r.needs);
    EXPECT_EQ(list[i].partialStale != 0, r.stale != 0);
    EXPECT_EQ(list[i].presentCounted, r.present);
  }
  for (const auto& q : Requests(server.url())) {
    EXPECT_EQ(q.path.rfind("/game/", 0), std::string::npos) << "a size query: " << q.method << " " << q.path;
  }
  EXPECT_EQ(session->totals.present.load(), present);
  EXPECT_EQ(session->totals.needed.load(), needed);
  EXPECT_EQ(session->totals.total.load(), total);
  EXPECT_TRUE(session->phase.Checked());
}

// Only the lines that give no usable size are asked for one; a failed query
// leaves the size unknown, never 0 as a known size.
TEST_F(CheckTest, LinesWithoutAUsableSizeAreAsked) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const std::string a = Serve("a.bin", 1000, 1), b = Serve("b.bin", 2000, 2), c = Serve("c.bin", 3000, 3);
  PublishManifest({SizedEntry("a.bin", a), Entry("b.bin", b), Entry("c.bin", c) + ",3000 bytes",
                   Entry("gone.bin", "gone")});
  RunCheck();
  const auto list = List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].KnownSize(), std::optional<std::uint64_t>(1000));
  EXPECT_EQ(list[1].KnownSize(), std::optional<std::uint64_t>(2000));
  EXPECT_EQ(list[2].KnownSize(), std::optional<std::uint64_t>(3000));
  EXPECT_EQ(list[3].KnownSize(), std::nullopt) << "the server does not serve it";
  std::vector<std::string> asked;
  for (const auto& q : Requests(server.url())) {
    if (q.path.rfind("/game/", 0) == 0) asked.push_back(q.method + " " + q.path);
  }
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD /game/b.bin", "HEAD /game/c.bin", "HEAD /game/gone.bin"}));
}

// The sizes are asked several at a time; answers that come back out of order
// are still decided and added in manifest order, and a server that refuses
// HEAD is asked with GET after its first refusal.
TEST_F(CheckTest, ConcurrentSizeQueriesKeepManifestOrder) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  constexpr int kFiles = 14;
  std::vector<std::string> entries;
  std::string faults = "[";
  std::uint64_t present = 0, needed = 0, total = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "q" + std::to_string(i) + ".bin";
    const std::size_t size = 1000 + 100 * static_cast<std::size_t>(i);
    const std::string content = Serve(rel, size, static_cast<std::uint32_t>(i + 40));
    entries.push_back(Entry(rel, content));
    total += size;
    if (i % 3 == 0) {
      WriteAll(driveC / "game" / rel, content);  // present
      present += size;
    } else if (i % 3 == 1) {
      WriteAll(driveC / "game" / (rel + ".tmp"), content.substr(0, 100));  // resumable
      present += 100;
      needed += size - 100;
    } else {
      needed += size;
    }
    // The first files answer last.
    if (i < 6) faults += std::string(i ? "," : "") + R"({"path":"/game/)" + rel + R"(","latency":)" +
                         std::to_string(0.05 * (6 - i)) + "}";
  }
  faults += "]";
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), faults));
  RunCheck();

  const auto list = List();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].localPath, dir + L"q" + std::to_wstring(i) + L".bin");
    EXPECT_EQ(list[i].size, 1000u + 100u * static_cast<unsigned>(i));
    EXPECT_EQ(list[i].needsDownload, i % 3 == 0 ? 0 : 1);
    EXPECT_EQ(list[i].presentCounted, i % 3 == 0 ? list[i].size : i % 3 == 1 ? 100u : 0u);
  }
  EXPECT_EQ(session->totals.present.load(), present);
  EXPECT_EQ(session->totals.needed.load(), needed);
  EXPECT_EQ(session->totals.total.load(), total);
  EXPECT_EQ(ui.Text(kStatusLabel), L"");
  EXPECT_TRUE(session->phase.Checked());

  // Several connections, never more than eight; every size of a file to
  // download asked with HEAD, once, and none of a present file.
  std::set<std::string> conns;
  std::multiset<std::string> asked;
  for (const auto& q : Requests(server.url())) {
    if (q.path.rfind("/game/q", 0) != 0) continue;
    conns.insert(q.conn);
    EXPECT_EQ(q.method, "HEAD");
    asked.insert(q.path);
  }
  EXPECT_GT(conns.size(), 1u);
  EXPECT_LE(conns.size(), 8u);
  std::multiset<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 3 != 0) expected.insert("/game/q" + std::to_string(i) + ".bin");
  }
  EXPECT_EQ(asked, expected);
}

// A server that limits connections turns some size queries away (503, 429
// with Retry-After): each is asked once more, alone,
// after the others, and its size counts; one turned away twice, or refused
// for good (403), counts as unknown.
TEST_F(CheckTest, SizeQueriesTurnedAwayAreAskedOnceMore) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  std::vector<std::string> entries;
  std::uint64_t needed = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string rel = "t" + std::to_string(i) + ".bin";
    const std::size_t size = 2000 + 10 * static_cast<std::size_t>(i);
    entries.push_back(Entry(rel, Serve(rel, size, static_cast<std::uint32_t>(i + 70))));
    if (i != 8 && i != 9) needed += size;
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), R"([
    {"path":"/game/t1.bin","status":503,"retry_after":"3","once":true},
    {"path":"/game/t2.bin","status":429,"retry_after":"120","once":true},
    {"path":"/game/t3.bin","status":503,"once":true},
    {"path":"/game/t8.bin","status":503},
    {"path":"/game/t9.bin","status":403}])"));
  services.SetFastSleep(true);
  const std::uint64_t sleptBefore = services.TotalSleptMs();
  RunCheck();

  const auto list = List();
  ASSERT_EQ(list.size(), 10u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(list[i].size, 2000u + 10u * static_cast<unsigned>(i)) << i;
  EXPECT_EQ(list[8].size, 0u) << "turned away three times: unknown";
  EXPECT_EQ(list[9].size, 0u) << "refused for good: unknown, never asked again";
  EXPECT_EQ(session->totals.needed.load(), needed);
  std::map<std::string, int> asked;
  for (const auto& q : Requests(server.url())) ++asked[q.path];
  EXPECT_EQ(asked["/game/t0.bin"], 1);
  EXPECT_EQ(asked["/game/t1.bin"], 2);
  EXPECT_EQ(asked["/game/t2.bin"], 2);
  EXPECT_EQ(asked["/game/t3.bin"], 2);
  EXPECT_EQ(asked["/game/t8.bin"], 3);
  EXPECT_EQ(asked["/game/t9.bin"], 1);
  // Retry-After is honoured up to five seconds: 3 s for t1, 5 s (not 120) for
  // t2; the others wait at most 1 s (t3) and 1 s, then 2 s (t8).
  const std::uint64_t slept = services.TotalSleptMs() - sleptBefore;
  EXPECT_GE(slept, 5000u);
  EXPECT_LE(slept, 8000u + 1000u + 1000u + 2000u);
}

// Each size query is tried at most three times in all when its failures are
// worth another try; a permanent answer is never asked again.
TEST_F(CheckTest, SizeQueriesAreTriedAtMostThreeTimes) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  struct Case {
    const char* rel;
    const char* rules;  // the server's rules for this file, without the brackets
    int asked;
    bool sized;  // the size is learned
  };
  const Case cases[] = {
      {"q0.bin", "", 1, true},
      {"q1.bin", R"({"path":"/game/q1.bin","status":500,"once":true})", 2, true},
      {"q2.bin", R"({"path":"/game/q2.bin","status":502,"once":true},{"path":"/game/q2.bin","status":504,"once":true})", 3, true},
      {"q3.bin", R"({"path":"/game/q3.bin","status":408})", 3, false},
      {"q4.bin", R"({"path":"/game/q4.bin","status":429,"retry_after":"1"})", 3, false},
      {"q5.bin", R"({"path":"/game/q5.bin","status":404})", 1, false},
      {"q6.bin", R"({"path":"/game/q6.bin","status":410})", 1, false},
      {"q7.bin", R"({"path":"/game/q7.bin","status":503,"once":true},{"path":"/game/q7.bin","status":403})", 2, false},
  };
  std::vector<std::string> entries;
  std::string rules;
  std::uint64_t needed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::size_t size = 3000 + 10 * i;
    entries.push_back(Entry(cases[i].rel, Serve(cases[i].rel, size, static_cast<std::uint32_t>(i + 90))));
    if (cases[i].sized) needed += size;
    if (*cases[i].rules != '\0') rules += (rules.empty() ? "" : ",") + std::string(cases[i].rules);
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), "[" + rules + "]"));
  services.SetFastSleep(true);
  RunCheck();

  const auto list = List();
  ASSERT_EQ(list.size(), std::size(cases));
  std::map<std::string, int> asked;
  for (const auto& q : Requests(server.url())) ++asked[q.path];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].rel);
    EXPECT_EQ(list[i].size, cases[i].sized ? 3000u + 10u * i : 0u);
    EXPECT_EQ(asked[std::string("/game/") + cases[i].rel], cases[i].asked);
  }
  EXPECT_EQ(session->totals.needed.load(), needed);
}

TEST_F(CheckTest, RefusedHeadIsAskedOncePerCheck) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  std::vector<std::string> entries;
  for (int i = 0; i < 20; ++i) {
    const std::string rel = "h" + std::to_string(i) + ".bin";
    entries.push_back(Entry(rel, Serve(rel, 500 + static_cast<std::size_t>(i))));
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"*","method":"HEAD","status":405}])"));
  RunCheck();
  const auto list = List();
  ASSERT_EQ(list.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(list[i].size, 500u + static_cast<unsigned>(i)) << i;
  int heads = 0, gets = 0;
  for (const auto& q : Requests(server.url())) {
    if (q.path.rfind("/game/h", 0) != 0) continue;
    heads += q.method == "HEAD";
    gets += q.method == "GET";
  }
  EXPECT_EQ(gets, 20);
  // Each slot may have sent its HEAD before the first refusal came back.
  EXPECT_GE(heads, 1);
  EXPECT_LE(heads, 8);
}

// A close while the sizes are being asked ends the check promptly; no query
// is sent after it has ended.
TEST_F(CheckTest, StopDuringConcurrentQueries) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  std::vector<std::string> entries;
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "s" + std::to_string(i) + ".bin";
    entries.push_back(Entry(rel, Serve(rel, 300)));
  }
  PublishManifest(entries);
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"*","method":"HEAD","latency":0.3}])"));
  auto w = StartCheckThread();
  ASSERT_TRUE(Eventually([&] { return Requests(server.url()).size() >= 10; }));
  session->stop.Request();
  EXPECT_TRUE(session->workers.WaitForAllFor(10000)) << "the check did not end";
  const std::size_t sent = Requests(server.url()).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(Requests(server.url()).size(), sent) << "a query was sent after the check ended";
  EXPECT_LT(sent, 2u + 60u);
  EXPECT_FALSE(session->phase.Checked());
  EXPECT_FALSE(session->lastCheck.Get());
}

// --- the digest record ------------------------------------------------------

// Rewrites a file's bytes and gives it back its last-write time (utimensat):
// its size and last-write time are as before; only its change time moved.
// The file system's clock moves in ticks of a few milliseconds, so the
// rewrite waits until its change time can differ from the recorded one.
void ReplaceKeepingTime(const std::filesystem::path& p, const std::string& bytes) {
  const auto before = cv::StampOf(W(p.string()));
  const auto t = std::filesystem::last_write_time(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  WriteAll(p, bytes);
  std::filesystem::last_write_time(p, t);
  const auto after = cv::StampOf(W(p.string()));
  ASSERT_TRUE(before && after);
  ASSERT_EQ(after->writeTime, before->writeTime);
  ASSERT_NE(after->changeTime, before->changeTime);
}

// A well-formed record of the earlier form (no change times) naming `rel`
// with the stamp and digest given.
std::string FirstFormRecord(const std::wstring& rel, const cv::FileStamp& stamp, const std::string& digest) {
  std::string text = "cvdigest 1\n" + digest + " " + std::to_string(stamp.size) + " " +
                     std::to_string(stamp.writeTime) + " " + cv::WideToUtf8(rel) + "\n";
  return text + "end " + Md5Hex(text) + "\n";
}

TEST_F(CheckTest, DigestRecordStandsInForUnchangedFiles) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const char* names[] = {"kept.bin", "rewritten.bin", "touched.bin", "removed.bin", "regrown.bin"};
  std::vector<std::string> contents, entries;
  for (const char* n : names) {
    contents.push_back(Serve(n, 4000, static_cast<std::uint32_t>(contents.size() + 60)));
    entries.push_back(Entry(n, contents.back()));
    WriteAll(driveC / "game" / n, contents.back());
  }
  // A manifest line naming the record itself is never a game file.
  entries.push_back(Entry("CVDIGEST.DAT", "not a game file"));
  PublishManifest(entries);
  RunCheck();
  ASSERT_EQ(List().size(), 5u);
  for (const auto& e : List()) EXPECT_EQ(e.needsDownload, 0);
  const auto record = driveC / "game" / "cvdigest.dat";
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "cvdigest.dat.tmp"));
  EXPECT_EQ(ReadAll(record).rfind("cvdigest 2\n", 0), 0u);

  // The record's word is taken for a file whose stamp it holds, unread:
  // here it claims another digest for the untouched kept.bin.
  cv::DigestRecord planted = cv::DigestRecord::Load(dir);
  const auto keptStamp = cv::StampOf(dir + L"kept.bin");
  ASSERT_TRUE(keptStamp);
  planted.Set(L"kept.bin", *keptStamp, Md5Hex("something else"));
  ASSERT_TRUE(planted.Save(dir));

  const std::string other(4000, 'x');
  // Size and last-write time as recorded, other bytes: a patcher that keeps times.
  ReplaceKeepingTime(driveC / "game" / "rewritten.bin", other);
  WriteAll(driveC / "game" / "touched.bin", other);
  std::filesystem::last_write_time(driveC / "game" / "touched.bin",
                                   std::filesystem::last_write_time(driveC / "game" / "kept.bin") +
                                       std::chrono::seconds(10));
  std::filesystem::remove(driveC / "game" / "removed.bin");
  ReplaceKeepingTime(driveC / "game" / "regrown.bin", other + "y");
  // The folder was complete: it is checked again at the program's next run.
  FreshProgramState(dir);
  RunCheck();
  auto list = List();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].needsDownload, 1) << "an unchanged stamp takes the recorded digest, without reading";
  EXPECT_EQ(list[0].digestDiffers, 1);
  EXPECT_EQ(list[1].needsDownload, 1) << "a new change time is read again";
  EXPECT_EQ(list[1].digestDiffers, 1);
  EXPECT_EQ(list[2].needsDownload, 1) << "a new last-write time is read again";
  EXPECT_EQ(list[2].digestDiffers, 1);
  EXPECT_EQ(list[3].needsDownload, 1) << "a recorded file that is gone is not present";
  EXPECT_EQ(list[3].presentCounted, 0u);
  EXPECT_EQ(list[4].needsDownload, 1) << "another size is read again";
  EXPECT_EQ(session->totals.present.load(), 0u);

  // A damaged record is ignored whole: every file is read again, and
  // kept.bin is found as it is.
  std::string bytes = ReadAll(record);
  ASSERT_GT(bytes.size(), 40u);
  bytes[20] = bytes[20] == '0' ? '1' : '0';
  WriteAll(record, bytes);
  RunCheck();
  list = List();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].needsDownload, 0) << "read again once the record is ignored";
  EXPECT_EQ(list[1].needsDownload, 1);
  EXPECT_EQ(session->totals.present.load(), 4000u);
}

// A record of the earlier form, without change times, vouches for nothing:
// a file it names with its right size and last-write time is read again
// (here it was rewritten with both kept, and is found changed).
TEST_F(CheckTest, DigestRecordOfTheEarlierFormIsIgnoredWhole) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const std::string content = Serve("a.bin", 3000, 21);
  WriteAll(driveC / "game" / "a.bin", std::string(3000, 'q'));
  const auto stamp = cv::StampOf(dir + L"a.bin");
  ASSERT_TRUE(stamp);
  WriteAll(driveC / "game" / "cvdigest.dat", FirstFormRecord(L"a.bin", *stamp, Md5Hex(content)));
  EXPECT_EQ(cv::DigestRecord::Load(dir).Size(), 0u);
  PublishManifest({Entry("a.bin", content)});
  RunCheck();
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0].needsDownload, 1);
  EXPECT_EQ(List()[0].digestDiffers, 1);
  EXPECT_EQ(session->totals.needed.load(), 3000u);
}

// Record files that do not parse, line by line: each is ignored whole.
TEST_F(CheckTest, DamagedDigestRecordsAreIgnored) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string content = Serve("a.bin", 1000, 5);
  WriteAll(driveC / "game" / "a.bin", content);
  const auto stamp = cv::StampOf(dir + L"a.bin");
  ASSERT_TRUE(stamp);
  cv::DigestRecord good;
  good.Set(L"a.bin", *stamp, Md5Hex(content));
  ASSERT_TRUE(good.Save(dir));
  ASSERT_EQ(cv::DigestRecord::Load(dir).Size(), 1u);
  EXPECT_EQ(cv::DigestRecord::Load(dir).Find(L"a.bin", *stamp), Md5Hex(content));
  const std::string text = ReadAll(driveC / "game" / "cvdigest.dat");
  // The line of a.bin without its change time (an earlier writer's line in
  // the current form), with a correct end line.
  std::string line = text.substr(11, text.find('\n', 11) - 10);
  {
    std::size_t cut = 0;
    for (int i = 0; i < 3; ++i) cut = line.find(' ', cut) + 1;
    line.erase(cut, line.find(' ', cut) + 1 - cut);
  }
  const std::string noChangeTime = "cvdigest 2\n" + line;
  const std::string cut[] = {
      "",                                          // empty
      text.substr(0, text.size() - 1),             // no final line end
      text.substr(0, text.rfind("end ")),          // no end line
      "cvdigest 3" + text.substr(10),              // another format
      FirstFormRecord(L"a.bin", *stamp, Md5Hex(content)),  // the earlier format
      noChangeTime + "end " + Md5Hex(noChangeTime) + "\n",  // a line short of a field
      text.substr(0, 11) + "x" + text.substr(12),  // a damaged digest field
  };
  for (const std::string& bad : cut) {
    WriteAll(driveC / "game" / "cvdigest.dat", bad);
    EXPECT_EQ(cv::DigestRecord::Load(dir).Size(), 0u) << bad;
  }
  for (std::int64_t cv::FileStamp::*field : {&cv::FileStamp::writeTime, &cv::FileStamp::changeTime}) {
    cv::FileStamp other = *stamp;
    other.*field += 1;
    EXPECT_FALSE(good.Find(L"a.bin", other));
  }
}

// Sizes the server claims beyond any disk (more than 2^50 bytes, alone or
// added to the files before) count as failed size queries: the totals never
// wrap, and such a claim never makes the check clear the folder for lack of
// space. A claim within reach of a disk is tested against the free space as
// ever. The drive has 2^50 bytes free.
TEST_F(CheckTest, SizesBeyondAnyDiskCountAsUnknown) {
  constexpr std::uint64_t P = std::uint64_t{1} << 50;
  struct Row {
    const char* name;
    std::vector<std::uint64_t> claims;  // HEAD's Content-Length per file
    std::vector<std::uint64_t> sizes;   // the sizes the check keeps
    bool tooLittleSpace;
  };
  const Row rows[] = {
      {"wraps_to_2", {18446744073709551614ull, 4}, {0, 4}, false},
      {"wraps_to_0", {1ull << 63, 1ull << 63}, {0, 0}, false},
      {"just_beyond", {P + 1, 10}, {0, 10}, false},
      {"sum_beyond", {P / 2 + 1, P / 2 + 1, 7}, {P / 2 + 1, 0, 7}, false},
      {"within_reach", {P, 5}, {P, 0}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ui.ClearBoxes();
    services.SetDrives({{RootOf(driveC), true, P}});
    const std::wstring dir = Folder(driveC / r.name);
    session->downloadDir.Set(dir);
    std::vector<std::string> entries;
    std::string faults = "[";
    for (std::size_t i = 0; i < r.claims.size(); ++i) {
      const std::string rel = std::string(r.name) + std::to_string(i) + ".bin";
      entries.push_back(Entry(rel, Serve(rel, 10, static_cast<std::uint32_t>(i + 80))));
      faults += std::string(i ? "," : "") + R"({"path":"/game/)" + rel + R"(","method":"HEAD","content_length":")" +
                std::to_string(r.claims[i]) + R"("})";
    }
    PublishManifest(entries);
    ASSERT_TRUE(SetFaults(server.url(), faults + "]"));
    RunCheck();
    if (r.tooLittleSpace) {
      EXPECT_TRUE(session->downloadDir.Get().empty());
      ASSERT_EQ(ui.Boxes().size(), 1u);
      EXPECT_EQ(ui.Boxes()[0].text, L"磁盘空间不足，请重新选择下载目录!");
      continue;
    }
    const auto list = List();
    ASSERT_EQ(list.size(), r.sizes.size());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].size, r.sizes[i]) << i;
      EXPECT_EQ(list[i].needsDownload, 1);
      sum += r.sizes[i];
    }
    EXPECT_EQ(session->totals.total.load(), sum);
    EXPECT_EQ(session->totals.needed.load(), sum);
    EXPECT_EQ(session->totals.present.load(), 0u);
    // Ready to download in the same folder, nothing said.
    EXPECT_TRUE(session->phase.Checked());
    EXPECT_EQ(session->downloadDir.Get(), dir);
    EXPECT_TRUE(ui.Boxes().empty());
    EXPECT_TRUE(ui.Get(kStartButton).visible);
  }
}

TEST_F(CheckTest, NestedFoldersAreCreatedOuterFirst) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const std::string c = Serve("a\\b\\c.txt", 10);
  PublishManifest({Entry("a\\b\\c.txt", c)});
  RunCheck();
  EXPECT_TRUE(std::filesystem::is_directory(driveC / "game" / "a" / "b"));
}

// The check takes only the entries of the shared rule (manifest/entry_names.h):
// the first line of each file as Windows names files, with a usable digest,
// no device, dotted name or file of the program's own; a slash separates
// folders on disk, and the address keeps it as written.
TEST_F(CheckTest, OnlyEntriesAreChecked) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const std::string setup = Serve("Setup.exe", 100), big = Serve("data\\big.pak", 200), c = Serve("c.pak", 300),
                    d = Serve("newdir/d.pak", 400);
  PublishManifest({Entry("Setup.exe", setup), Entry("data\\big.pak", big), Entry("DATA\\BIG.PAK", big),
                   Entry("c.pak", c), Entry("c.pak", "another c"), Entry("nul.wav", "x"), Entry("a.pak.", "x"),
                   Entry("cvdigest.dat", "x"), Entry("UPDATE.TXT", "x"), Entry("c.pak.des", "x"),
                   "e.pak,0123abcd", Entry("newdir/d.pak", d)});
  RunCheck();
  ASSERT_TRUE(session->phase.Checked());
  EXPECT_TRUE(ui.Boxes().empty());
  const std::vector<cv::CheckedEntry> list = List();
  std::vector<std::wstring> rels;
  for (const cv::CheckedEntry& e : list) rels.push_back(e.relPath);
  EXPECT_EQ(rels, (std::vector<std::wstring>{L"Setup.exe", L"data\\big.pak", L"c.pak", L"newdir/d.pak"}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(std::string(list[2].digest, 32), Md5Hex(c));
  EXPECT_EQ(list[3].localPath, dir + L"newdir\\d.pak");
  EXPECT_EQ(list[3].url, W(server.url()) + L"/game/newdir/d.pak");
  EXPECT_EQ(list[3].size, d.size());
  EXPECT_TRUE(std::filesystem::is_directory(driveC / "game" / "newdir"));
  EXPECT_EQ(session->totals.total.load(), 1000u);
  // Nothing is asked of a line that is no entry.
  for (const auto& r : Requests(server.url())) {
    EXPECT_TRUE(r.path.find("nul") == std::string::npos && r.path.find("e.pak") == std::string::npos &&
                r.path.find("cvdigest") == std::string::npos && r.path.find(".des") == std::string::npos)
        << r.path;
  }
}

// The check itself is a value: run with no window at all, it hands back each
// entry's relative path, address and local path, the totals, the installer
// and the verified digests, and leaves the session and update.txt to the
// finish step. Too little space comes back with the result that needs it.
TEST_F(CheckTest, TheCheckReturnsAValueAndTouchesNoWindow) {
  const std::wstring dir = Folder(driveC / "game");
  const std::string setup = Serve("Setup.exe", 100);
  const std::string nested = Serve("a\\b\\c 1.txt", 10);
  WriteAll(driveC / "game" / "Setup.exe", setup);
  PublishManifest({Entry("Setup.exe", setup), Entry("a\\b\\c 1.txt", nested)});
  session->mainWindow = nullptr;
  struct Case {
    const char* name;
    std::uint64_t freeBytes;
    bool enough;
  };
  for (const Case& c : {Case{"room", 1ull << 40, true}, Case{"too little space", 10, false}}) {
    SCOPED_TRACE(c.name);
    services.SetDrives({{RootOf(driveC), true, c.freeBytes}, {RootOf(driveD), true, 1ull << 40}});
    const cv::CheckOutcome outcome = cv::RunCheck(session->config, dir, services, session->stop);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.end.has_value(), !c.enough);
    if (!c.enough) EXPECT_TRUE(outcome.end == cv::CheckEnd::NotEnoughSpace);
    const cv::CheckResult& r = *outcome.result;
    EXPECT_EQ(r.folder, dir);
    EXPECT_EQ(r.baseUrl, server.url() + "/game/");
    EXPECT_EQ(r.installerCommand, L"\"" + dir + L"Setup.exe\"");
    EXPECT_EQ(r.installerPath, dir + L"Setup.exe");
    EXPECT_EQ(r.installerRel, L"Setup.exe");
    EXPECT_EQ(r.installerDigest, Md5Hex(setup));
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].needsDownload, 0);
    EXPECT_EQ(r.entries[1].needsDownload, 1);
    EXPECT_EQ(r.entries[1].relPath, L"a\\b\\c 1.txt");
    EXPECT_EQ(r.entries[1].url, W(server.url()) + L"/game/a/b/c%201.txt");
    EXPECT_EQ(r.entries[1].localPath, dir + L"a\\b\\c 1.txt");
    EXPECT_EQ(r.totalBytes, 110u);
    EXPECT_EQ(r.presentBytes, 100u);
    EXPECT_EQ(r.neededBytes, 10u);
    EXPECT_TRUE(r.anyToDownload);
    EXPECT_EQ(r.verified.Size(), 1u);
    EXPECT_FALSE(session->lastCheck.Get());
    EXPECT_FALSE(session->phase.Checked());
    EXPECT_TRUE(std::filesystem::exists(driveC / "game" / "update.txt"));
  }
  EXPECT_TRUE(ui.Events().empty());
}

TEST_F(CheckTest, NothingLeftShowsInstallState) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  session->autoStart = 1;  // must not start anything
  const std::string c = Serve("x.bin", 100);
  WriteAll(driveC / "game" / "x.bin", c);
  PublishManifest({Entry("x.bin", c)});
  RunCheck();
  EXPECT_TRUE(session->phase.EveryFileInPlace());
  EXPECT_TRUE(session->phase.Checked());
  EXPECT_EQ(ui.Text(kStatusLabel), L"下载完成!");
  EXPECT_EQ(ui.Text(kPercentLabel), L"100%");
  EXPECT_EQ(ui.Pos(), 100);
  EXPECT_EQ(ui.Pictures(), cv::kInstallPictures);
  EXPECT_FALSE(ui.Get(kFolderButton).visible);
  EXPECT_FALSE(ui.Get(kFolderButton).enabled);
  EXPECT_TRUE(ui.Get(kStartButton).visible);
  EXPECT_TRUE(ui.Get(kStartButton).enabled);
  EXPECT_EQ(ui.Text(kFolderLabel), L"保存路径:" + dir);
  EXPECT_FALSE(session->downloadThread.Get());
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "update.txt"));
  EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "setup.txt"));
  EXPECT_EQ(InstallerCommand(), L"\"" + dir + L"x.bin\"");
}

TEST_F(CheckTest, ReadyToDownloadShowsBothButtons) {
  const std::wstring dir = Folder(driveC / "game");
  session->downloadDir.Set(dir);
  const std::string c = Serve("x.bin", 100);
  PublishManifest({Entry("x.bin", c)});
  RunCheck();
  EXPECT_TRUE(session->phase.Checked());
  EXPECT_FALSE(session->phase.EveryFileInPlace());
  EXPECT_EQ(ui.Text(kStatusLabel), L"");
  for (int id : {kStartButton, kFolderButton}) {
    EXPECT_TRUE(ui.Get(id).visible) << id;
    EXPECT_TRUE(ui.Get(id).enabled) << id;
  }
  // The busy text was shown while checking.
  const auto ev = ui.Events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), RecordingSurface::TextEvent(kStatusLabel, L"检测中...约3-5分钟")), ev.end());
  EXPECT_FALSE(session->downloadThread.Get());
}

TEST_F(CheckTest, FolderGoneResetsFolderAndClearsRegistry) {
  services.SetRegistryValue(L"CV_TEST", L"somewhere\\");
  session->downloadDir.Set(W((base / "vanished").string()) + L"\\");
  RunCheck();
  EXPECT_TRUE(session->downloadDir.Get().empty());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  EXPECT_TRUE(ui.Get(kFolderButton).enabled);
  EXPECT_TRUE(ui.Get(kStartButton).enabled);
  EXPECT_FALSE(session->phase.Checked());
}

// Every fatal manifest error: its message in a box without owner, both
// windows hidden (except for a local copy that cannot be read), the end with
// "C", and not one request for a game file.
TEST_F(CheckTest, FatalManifestErrorsEndTheProgram) {
  const wchar_t* const kFailed = L"读取配置文件失败!\n请检查网络连接!";
  const wchar_t* const kMaintenance = L"服务器维护，暂时无可用更新!\n请稍后重新下载!";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const wchar_t* text;
    bool hidden;
  };
  std::vector<Case> cases = {
      {"update.txt unreachable", [&] { session->config.updateUrl = W(server.url() + "/missing.txt"); }, kFailed, true},
      {"setup.txt unreachable", [&] { session->config.setupUrl = W(server.url() + "/missing.txt"); }, kFailed, true},
      {"update.txt cut off", [&] { SetFaults(server.url(), R"([{"path":"/update.txt","drop_after":5}])"); },
       kFailed, true},
      {"maintenance", [&] { PublishManifest({Entry("Setup.exe", "x")}, "0"); }, kMaintenance, true},
      // Maintenance is the answer whatever setup.txt holds.
      {"maintenance with a blank setup.txt",
       [&] {
         PublishSetup("");
         PublishManifest({Entry("Setup.exe", "x")}, "0");
       },
       kMaintenance, true},
      {"maintenance with an unlisted installer",
       [&] {
         PublishSetup("Other.exe /S\r\n");
         PublishManifest({Entry("Setup.exe", "x")}, "0");
       },
       kMaintenance, true},
      {"maintenance with no entry lines", [&] { PublishManifest({}, "2"); }, kMaintenance, true},
      {"byte order mark", [&] { PublishManifest({Entry("Setup.exe", "x")}, "\xEF\xBB\xBF" "1"); }, kMaintenance,
       true},
      // An open service flag with no usable entry is a broken manifest, never an empty game.
      {"no entry lines", [&] { PublishManifest({}); }, kFailed, true},
      {"only unsafe entries", [&] { PublishManifest({Entry("..\\Setup.exe", "x"), Entry("C:\\Setup.exe", "x")}); },
       kFailed, true},
      {"CR-only line ends",
       [&] {
         WriteAll(server.root() / "update.txt", "1\r" + server.url() + "/game/\r" + Entry("Setup.exe", "x") + "\r");
       },
       kFailed, true},
      {"installer not listed",
       [&] {
         PublishManifest({Entry("Setup.exe", "x")});
         PublishSetup("Other.exe\r\n");
       },
       kFailed, true},
      // A line without a usable digest is no entry: an installer that only it
      // names is not listed.
      {"installer listed only without a usable digest",
       [&] { PublishManifest({"Setup.exe,0123abcd", Entry("a.pak", "a")}); }, kFailed, true},
      {"installer listed only as another entry's work file",
       [&] {
         PublishManifest({Entry("Setup.exe.tmp", "x"), Entry("Setup.exe", "y")});
         PublishSetup("Setup.exe.tmp\r\n");
       },
       kFailed, true},
  };
  // Error pages instead of the manifests, also ones that look like a manifest.
  const std::string pageLikeManifest = "1\\r\\n" + server.url() + "/game/\\r\\nSetup.exe," + Md5Hex("x") + "\\r\\n";
  for (const char* manifest : {"update.txt", "setup.txt"}) {
    for (int status : {403, 404, 500}) {
      for (const std::string& body :
           {"<html><body><h1>" + std::to_string(status) + "</h1></body></html>", pageLikeManifest}) {
        const std::string rule = std::string(R"([{"path":"/)") + manifest + R"(","status":)" +
                                 std::to_string(status) + R"(,"body":")" + body + R"("}])";
        cases.push_back({std::string(manifest) + " " + std::to_string(status) + (body[0] == '1' ? " 1..." : " html"),
                         [this, rule] { ASSERT_TRUE(SetFaults(server.url(), rule)); }, kFailed, true});
      }
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFaults(server.url(), "[]"));
    session->config.updateUrl = W(server.url() + "/update.txt");
    session->config.setupUrl = W(server.url() + "/setup.txt");
    ownSetup = false;
    PublishManifest({Entry("Setup.exe", "x")});
    session->downloadDir.Set(Folder(driveC / "game"));
    session->statusLog.Clear();
    c.arrange();
    ASSERT_TRUE(ClearLog(server.url()));
    RecordingSurface fresh;
    session->mainWindow = &fresh;
    RunCheck();
    session->mainWindow = &ui;
    EXPECT_TRUE(host.Ended());
    ASSERT_EQ(fresh.Boxes().size(), 1u);
    EXPECT_EQ(fresh.Boxes()[0].text, c.text);
    EXPECT_EQ(fresh.Boxes()[0].owner, cv::BoxOwner::None);
    EXPECT_FALSE(fresh.Boxes()[0].caption.has_value());
    EXPECT_EQ(fresh.Hidden(), c.hidden);
    EXPECT_EQ(fresh.CompanionHidden(), c.hidden);
    EXPECT_EQ(host.Reports().back(), L"C");
    EXPECT_FALSE(session->phase.Checked());
    EXPECT_FALSE(session->phase.EveryFileInPlace());
    for (const auto& r : Requests(server.url())) EXPECT_NE(r.path.rfind("/game/", 0), 0u) << r.path;
  }
}

// The installer line of setup.txt: the program (quoted or up to the first
// blank) must be a safe relative path that the manifest lists with a digest;
// the arguments follow it as written. The result names the listed file and
// its digest, against which it is verified as it starts.
TEST_F(CheckTest, InstallerLineTable) {
  struct Case {
    const char* name;
    std::string setup;
    std::string listed;    // the installer's entry in update.txt
    const wchar_t* args;   // nullptr: the manifest counts as failed
    const wchar_t* program = L"Setup.exe";
    const char* digest = nullptr;  // the entry's text after the comma; nullptr: the file's digest
  };
  const Case cases[] = {
      {"plain", "Setup.exe\r\n", "Setup.exe", L""},
      {"with arguments", "Setup.exe /S", "Setup.exe", L"/S"},
      {"quoted with arguments", "\"Setup.exe\" /S", "Setup.exe", L"/S"},
      {"arguments kept as written", " Setup.exe\t/S  /D=C:\\a b \r\n", "Setup.exe", L"/S  /D=C:\\a b"},
      {"quoted with a blank", "\"My Game\\Setup.exe\" -q", "My Game\\Setup.exe", L"-q", L"My Game\\Setup.exe"},
      {"in a sub-folder", "sub\\Setup.exe", "sub\\Setup.exe", L"", L"sub\\Setup.exe"},
      {"listed with other case", "setup.EXE", "Setup.exe", L"", L"setup.EXE"},
      {"outside the folder", "..\\..\\windows\\system32\\cmd.exe", "Setup.exe", nullptr},
      {"outside although listed", "..\\..\\windows\\system32\\cmd.exe", "..\\..\\windows\\system32\\cmd.exe",
       nullptr},
      {"absolute", "C:\\x\\Setup.exe", "Setup.exe", nullptr},
      {"leading separator", "\\Setup.exe", "Setup.exe", nullptr},
      {"quote not closed", "\"Setup.exe /S", "Setup.exe", nullptr},
      {"empty", "", "Setup.exe", nullptr},
      {"blank", " \t\r\n", "Setup.exe", nullptr},
      {"not listed", "Other.exe", "Setup.exe", nullptr},
      {"two lines", "Setup.exe\r\nOther.exe", "Setup.exe", nullptr},
      // Unquoted, resolved as Windows resolves a command line: the shortest
      // listed prefix, ".exe" added to a name without extension.
      {"blank in the name", "Corvella Setup.exe", "Corvella Setup.exe", L"", L"Corvella Setup.exe"},
      {"blank in the name, arguments", "Corvella Setup.exe /S\r\n", "Corvella Setup.exe", L"/S",
       L"Corvella Setup.exe"},
      {"no extension", "Setup", "Setup.exe", L""},
      {"no extension, arguments", "Setup /S", "Setup.exe", L"/S"},
      {"blanks in folder and name", "sub dir\\Game Setup.exe -x", "sub dir\\Game Setup.exe", L"-x",
       L"sub dir\\Game Setup.exe"},
      {"written quoted by cvmanifest", "\"Corvella Setup.exe\"", "Corvella Setup.exe", L"", L"Corvella Setup.exe"},
      // Never verifiable as it starts.
      {"listed without a usable digest", "Setup.exe", "Setup.exe", nullptr, L"Setup.exe", "0123abcd"},
      {"listed with a digest that is no digest", "Setup.exe", "Setup.exe", nullptr, L"Setup.exe",
       "0123456789abcdef0123456789abcdeg"},
      {"listed with an uppercase digest", "Setup.exe", "Setup.exe", nullptr, L"Setup.exe", "UPPER"},
  };
  const std::wstring dir = Folder(driveC / "game");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshProgramState(dir);
    const std::string installer = Serve("inst.bin", 100);
    std::string digest = c.digest ? c.digest : Md5Hex(installer);
    if (digest == "UPPER") {
      digest = Md5Hex(installer);
      for (char& d : digest) d = static_cast<char>(std::toupper(static_cast<unsigned char>(d)));
    }
    PublishManifest({c.listed + "," + digest});
    PublishSetup(c.setup);
    ASSERT_TRUE(ClearLog(server.url()));
    RecordingSurface fresh;
    session->mainWindow = &fresh;
    RunCheck();
    session->mainWindow = &ui;
    if (c.args) {
      EXPECT_TRUE(session->phase.Checked());
      EXPECT_TRUE(fresh.Boxes().empty());
      const std::wstring expected = L"\"" + dir + c.program + L"\"" + (*c.args ? L" " + std::wstring(c.args) : L"");
      EXPECT_EQ(InstallerCommand(), expected);
      const auto check = session->lastCheck.Get();
      ASSERT_TRUE(check);
      EXPECT_EQ(check->installerPath, dir + W(c.listed));
      EXPECT_EQ(check->installerRel, W(c.listed));
      EXPECT_EQ(check->installerDigest, Md5Hex(installer));
      EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "update.txt"));
      EXPECT_FALSE(std::filesystem::exists(driveC / "game" / "setup.txt"));
    } else {
      EXPECT_FALSE(session->phase.Checked());
      ASSERT_EQ(fresh.Boxes().size(), 1u);
      EXPECT_EQ(fresh.Boxes()[0].text, L"读取配置文件失败!\n请检查网络连接!");
      EXPECT_TRUE(fresh.CompanionHidden());
      EXPECT_TRUE(InstallerCommand().empty());
      // Found before anything is asked of the server for a game file.
      for (const auto& r : Requests(server.url())) EXPECT_NE(r.path.rfind("/game/", 0), 0u) << r.path;
    }
  }
}

TEST_F(CheckTest, NoFolderStillChecksAndMarksEverythingToDownload) {
  const std::string c = Serve("x.bin", 100);
  PublishManifest({Entry("x.bin", c)});
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(base);  // the manifests land in the current folder
  RunCheck();
  std::filesystem::current_path(old);
  const auto list = List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].needsDownload, 1);
  EXPECT_EQ(list[0].digestDiffers, 1);
  EXPECT_EQ(list[0].partialStale, 1);
  EXPECT_TRUE(session->phase.Checked());
  EXPECT_EQ(session->totals.needed.load(), 100u);
}

TEST_F(CheckTest, TooLittleSpaceMovesAnAutomaticFolderToTheNextFixedDrive) {
  services.SetDrives({{RootOf(driveC), true, 1000},
                      {RootOf(base / "E"), false, 1ull << 40},
                      {RootOf(driveD), true, 5000}});
  session->autoPickedFolder = 1;
  session->autoStart = 1;
  session->downloadDir.Set(Folder(driveC / "Corvella"));
  const std::string c = Serve("big.bin", 2000);
  PublishManifest({Entry("big.bin", c)});
  RunCheck();
  session->workers.WaitForAll();  // the check on the new drive
  const std::wstring moved = RootOf(driveD) + L"Corvella\\";
  EXPECT_EQ(session->downloadDir.Get(), moved);
  EXPECT_EQ(ui.Text(kFolderLabel), L"保存路径:" + moved);
  EXPECT_EQ(session->autoPickedFolder.load(), 0);
  EXPECT_EQ(session->autoStart.load(), 0);  // the new check does not start by itself
  EXPECT_TRUE(session->phase.Checked());
  EXPECT_FALSE(session->downloadThread.Get());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(services.Registry().at(L"CV_TEST"), L"");
}

// A folder the player chose is never moved to another drive, even when the
// start-up choice had been automatic.
TEST_F(CheckTest, TooLittleSpaceOnAFolderChosenAfterAnAutomaticOneAsksForAnother) {
  services.SetDrives({{RootOf(driveC), true, 1ull << 40}, {RootOf(driveD), true, 1000}});
  cv::StartupFolderChoice(*session);
  ASSERT_EQ(session->autoPickedFolder.load(), 1);
  const std::string c = Serve("big.bin", 2000);
  PublishManifest({Entry("big.bin", c)});
  const auto chosen = driveD / "mine";
  std::filesystem::create_directories(chosen);
  services.SetBrowseAnswer(W(chosen.string()));
  cv::OnFolderButton(*session);
  EXPECT_EQ(session->autoPickedFolder.load(), 0);
  ASSERT_TRUE(session->checkThread.Get());
  session->checkThread.Get()->Wait();
  session->workers.WaitForAll();
  EXPECT_TRUE(session->downloadDir.Get().empty());
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"磁盘空间不足，请重新选择下载目录!");
}

TEST_F(CheckTest, TooLittleSpaceOnAChosenFolderAsksForAnother) {
  // Free bytes equal to the bytes needed are too few.
  services.SetDrives({{RootOf(driveC), true, 2000}});
  session->downloadDir.Set(Folder(driveC / "mine"));
  const std::string c = Serve("big.bin", 2000);
  PublishManifest({Entry("big.bin", c)});
  RunCheck();
  EXPECT_TRUE(session->downloadDir.Get().empty());
  EXPECT_EQ(ui.Text(kFolderLabel), L"请设置下载路径");
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(ui.Boxes()[0].text, L"磁盘空间不足，请重新选择下载目录!");
  EXPECT_EQ(ui.Boxes()[0].owner, cv::BoxOwner::MainWindow);
  EXPECT_FALSE(session->phase.Checked());
  EXPECT_EQ(session->totals.needed.load(), 0u);
  for (int id : {kStartButton, kFolderButton}) {
    EXPECT_TRUE(ui.Get(id).visible);
    EXPECT_TRUE(ui.Get(id).enabled);
  }
}

TEST_F(CheckTest, ManifestsAreNeverServedFromACache) {
  session->downloadDir.Set(Folder(driveC / "game"));
  PublishManifest({Entry("Setup.exe", "x")});
  RunCheck();
  PublishManifest({Entry("Setup.exe", "x")}, "0");  // the server now says maintenance
  RunCheck();
  EXPECT_TRUE(host.Ended());
}


// A fresh P-256 key made by the openssl command line, loaded with the
// publisher tool's code.
std::unique_ptr<cv::SigningKey> MakeKey(const std::filesystem::path& file) {
  const std::string command = "openssl ecparam -name prime256v1 -genkey -noout -out '" + file.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return nullptr;
  std::wstring error;
  return cv::LoadSigningKey(file.wstring(), error);
}

// With the publisher's key configured, only a pair of manifests whose
// signature verifies is read: any change after signing, a missing or
// malformed signature file, another key's signature, a pair mixed from two
// signed pairs or a malformed key is a failed fetch, before any game file is
// asked for. Without a key, unsigned manifests work as ever.
TEST_F(CheckTest, SignedManifestsAreReadOnlyWhenTheirSignatureVerifies) {
  const std::unique_ptr<cv::SigningKey> key = MakeKey(base / "publisher.pem");
  const std::unique_ptr<cv::SigningKey> other = MakeKey(base / "other.pem");
  ASSERT_TRUE(key && other);
  const std::wstring publicKey = W(key->PublicKeyBase64());
  const wchar_t* const kFailed = L"读取配置文件失败!\n请检查网络连接!";
  const std::string installer = Serve("Setup.exe", 3000);
  const auto sigFile = [&] { return server.root() / "update.txt.sig"; };

  struct Case {
    std::string name;
    std::wstring pubkey;
    std::function<void()> afterSigning;  // what changes on the server once signed
    bool sign;
    bool accepted;
  };
  const std::string changedDigest = "Setup.exe," + Md5Hex("another file");
  const std::vector<Case> cases = {
      {"signed pair", publicKey, [] {}, true, true},
      {"key with blanks around it", L"  " + publicKey + L"\t", [] {}, true, true},
      {"unsigned pair without a key", L"", [] {}, false, true},
      {"signed pair without a key", L"", [] {}, true, true},
      {"digest changed after signing", publicKey, [&] { PublishManifest({changedDigest}); }, true, false},
      {"setup.txt changed after signing", publicKey,
       [&] { WriteAll(server.root() / "setup.txt", "Setup.exe /S\r\n"); }, true, false},
      // update.txt of one signed pair beside setup.txt of another, with either pair's signature.
      {"mixed pair with the first pair's signature", publicKey,
       [&] { ServeMixedPair(*key, false); }, true, false},
      {"mixed pair with the second pair's signature", publicKey,
       [&] { ServeMixedPair(*key, true); }, true, false},
      {"signature file missing", publicKey, [&] { std::filesystem::remove(sigFile()); }, true, false},
      {"unsigned pair with a key", publicKey, [] {}, false, false},
      {"signed by another key", publicKey, [&] { SignPublished(*other); }, true, false},
      {"earlier format: one raw signature per manifest", publicKey,
       [&] {
         for (const char* name : {"update.txt", "setup.txt"}) {
           WriteAll(server.root() / (std::string(name) + ".sig"), *key->Sign(ReadAll(server.root() / name)));
         }
       },
       true, false},
      {"signature file as base64 text", publicKey,
       [&] { WriteAll(sigFile(), cv::Base64Encode(ReadAll(sigFile()))); }, true, false},
      {"signature file cut short", publicKey, [&] { WriteAll(sigFile(), ReadAll(sigFile()).substr(0, 79)); }, true,
       false},
      {"signature file with a line end", publicKey, [&] { WriteAll(sigFile(), ReadAll(sigFile()) + "\r\n"); }, true,
       false},
      {"another header", publicKey,
       [&] {
         std::string bytes = ReadAll(sigFile());
         bytes[7] = '2';
         WriteAll(sigFile(), bytes);
       },
       true, false},
      {"time changed in the file", publicKey,
       [&] {
         std::string bytes = ReadAll(sigFile());
         bytes[15] = static_cast<char>(bytes[15] + 1);
         WriteAll(sigFile(), bytes);
       },
       true, false},
      {"signature file served as an error page", publicKey,
       [&] { ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/update.txt.sig","status":404}])")); }, true, false},
      // One signature vouches for every line: a line without a usable digest
      // refuses the pair as a whole, the installer's line or any other.
      {"signed with a line without a usable digest", publicKey,
       [&] {
         PublishManifest({Entry("Setup.exe", installer), "extra.pak,0123abcd"});
         SignPublished(*key);
       },
       true, false},
      {"signed with the installer's line without a usable digest", publicKey,
       [&] {
         PublishManifest({"Setup.exe," + Md5Hex(installer).substr(0, 8)});
         SignPublished(*key);
       },
       true, false},
      {"signed with an uppercase digest", publicKey,
       [&] {
         std::string upper = Md5Hex(installer);
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         PublishManifest({Entry("Setup.exe", installer), "Other.exe," + upper});
         SignPublished(*key);
       },
       true, false},
      {"malformed key", L"AAAA" + publicKey.substr(4), [] {}, true, false},
      {"key that is not base64", L"not a key", [] {}, true, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFaults(server.url(), "[]"));
    for (const char* sig : {"update.txt.sig", "setup.txt.sig"}) std::filesystem::remove(server.root() / sig);
    services.SetRegistryValue(L"CV_TEST_signed", L"");
    ownSetup = false;
    PublishManifest({Entry("Setup.exe", installer)});
    if (c.sign) SignPublished(*key);
    c.afterSigning();
    session->config.publicKey = c.pubkey;
    const std::filesystem::path folder = driveC / "signed";
    std::filesystem::remove_all(folder);
    const std::wstring dir = Folder(folder);
    session->downloadDir.Set(dir);
    session->statusLog.Clear();
    ASSERT_TRUE(ClearLog(server.url()));
    RecordingSurface fresh;
    RecordingHost freshHost;
    session->mainWindow = &fresh;
    session->statusLog.SetHost(freshHost);
    RunCheck();
    session->statusLog.SetHost(host);
    if (c.accepted) {
      EXPECT_TRUE(fresh.Boxes().empty());
      EXPECT_TRUE(session->phase.Checked());
      ASSERT_EQ(List().size(), 1u);
      EXPECT_EQ(List()[0].size, installer.size());
      EXPECT_EQ(InstallerCommand(), L"\"" + dir + L"Setup.exe\"");
      EXPECT_FALSE(freshHost.Ended());
    } else {
      EXPECT_TRUE(freshHost.Ended());
      ASSERT_EQ(fresh.Boxes().size(), 1u);
      EXPECT_EQ(fresh.Boxes()[0].text, kFailed);
      EXPECT_TRUE(fresh.Hidden());
      EXPECT_FALSE(session->phase.Checked());
      EXPECT_TRUE(InstallerCommand().empty());
      for (const auto& r : Requests(server.url())) EXPECT_NE(r.path.rfind("/game/", 0), 0u) << r.path;
      // Nothing unverified stays in the folder.
      for (const auto& f : std::filesystem::directory_iterator(folder)) ADD_FAILURE() << f.path();
    }
    // The signature file is not left beside the manifests.
    EXPECT_FALSE(std::filesystem::exists(folder / "update.txt.sig"));
    session->mainWindow = &ui;
    session->lastCheck.Set(nullptr);
  }
}

// The newest signing time accepted is remembered per reg_key beside the
// folder value: an older signed pair is refused (a replay), the same pair
// again and a newer one are accepted. A damaged value counts as none.
TEST_F(CheckTest, OlderSignedPairIsRefusedAfterANewerOneWasAccepted) {
  const std::unique_ptr<cv::SigningKey> key = MakeKey(base / "publisher.pem");
  ASSERT_TRUE(key);
  session->config.publicKey = W(key->PublicKeyBase64());
  const std::string oldInstaller = Serve("Setup.exe", 1000);
  const std::string oldUpdate = "1\r\n" + server.url() + "/game/\r\n" + Entry("Setup.exe", oldInstaller) + "\r\n";
  const std::string newUpdate = "1\r\n" + server.url() + "/game/\r\n" + Entry("Setup.exe", "newer") + "\r\n";
  const auto publish = [&](const std::string& update, const std::string& setup, std::uint64_t time) {
    WriteAll(server.root() / "update.txt", update);
    PublishSetup(setup);
    SignPublished(*key, time);
  };
  struct Step {
    const char* name;
    const char* stored;  // the registry value before the check; nullptr: as the step before left it
    const std::string* update;
    const char* setup;
    std::uint64_t time;
    bool accepted;
    const wchar_t* storedAfter;
  };
  const Step steps[] = {
      {"first signed pair", "", &oldUpdate, "Setup.exe", 2000, true, L"2000"},
      {"the same pair again", nullptr, &oldUpdate, "Setup.exe", 2000, true, L"2000"},
      {"a newer pair", nullptr, &newUpdate, "Setup.exe /S", 3000, true, L"3000"},
      {"the older pair replayed", nullptr, &oldUpdate, "Setup.exe", 2000, false, L"3000"},
      {"the older pair after a restart", nullptr, &oldUpdate, "Setup.exe", 2000, false, L"3000"},
      {"the newer pair again", nullptr, &newUpdate, "Setup.exe /S", 3000, true, L"3000"},
      {"a damaged value counts as none", "12ab", &oldUpdate, "Setup.exe", 2000, true, L"2000"},
      {"a value beyond any time counts as none", "99999999999999999999", &oldUpdate, "Setup.exe", 2000, true,
       L"2000"},
      {"a value with a sign counts as none", "-5", &oldUpdate, "Setup.exe", 1, true, L"1"},
  };
  const std::wstring dir = Folder(driveC / "game");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Every check starts from fresh program state; only the registry stays.
    FreshProgramState(dir);
    session->config.publicKey = W(key->PublicKeyBase64());
    if (step.stored) services.SetRegistryValue(L"CV_TEST_signed", W(step.stored));
    publish(*step.update, step.setup, step.time);
    RecordingSurface fresh;
    RecordingHost freshHost;
    RunCheckOn(fresh, freshHost);
    EXPECT_EQ(session->phase.Checked(), step.accepted);
    EXPECT_EQ(freshHost.Ended(), !step.accepted);
    if (!step.accepted) {
      ASSERT_EQ(fresh.Boxes().size(), 1u);
      EXPECT_EQ(fresh.Boxes()[0].text, L"读取配置文件失败!\n请检查网络连接!");
    }
    EXPECT_EQ(services.Registry().at(L"CV_TEST_signed"), step.storedAfter);
    // The folder value is another one and keeps its meaning.
    EXPECT_EQ(services.Registry().count(L"CV_TEST") ? services.Registry().at(L"CV_TEST") : L"", L"");
  }
}

// The rollback guard believes a signing time only up to the local time plus
// a day: a set signed by a clock set to 2099 is accepted, but a set signed a
// day later by a right clock is not locked out. A value stored beyond that
// bound counts as the bound and is lowered to it; an older set is still a
// replay.
TEST_F(CheckTest, SigningTimeBeyondTheClockIsRememberedAsTheClockPlusADay) {
  const std::unique_ptr<cv::SigningKey> key = MakeKey(base / "publisher.pem");
  ASSERT_TRUE(key);
  const std::string installer = Serve("Setup.exe", 1000);
  constexpr std::uint64_t kNow = 1'790'000'000, kDay = 86'400, k2099 = 4'102'444'799;
  struct Step {
    const char* name;
    const char* stored;  // the registry value before the check; nullptr: as the step before left it
    std::uint64_t clock;
    std::uint64_t signedAt;
    bool accepted;
    std::wstring storedAfter;
  };
  const Step steps[] = {
      {"a set signed in 2099", "", kNow, k2099, true, std::to_wstring(kNow + kDay)},
      {"the same set an hour later", nullptr, kNow + 3600, k2099, true, std::to_wstring(kNow + 3600 + kDay)},
      {"a set signed a day after that, by a right clock", nullptr, kNow + 3600 + kDay, kNow + 3600 + kDay, true,
       std::to_wstring(kNow + 3600 + kDay)},
      {"an older set is still a replay", nullptr, kNow + 2 * kDay, kNow, false, std::to_wstring(kNow + 3600 + kDay)},
      {"a time stored beyond the bound counts as the bound", "4102444799", kNow, kNow + kDay, true,
       std::to_wstring(kNow + kDay)},
      {"and is lowered to it", "4102444799", kNow, k2099, true, std::to_wstring(kNow + kDay)},
      {"a time below the bound is kept as it is", "", kNow, kNow - 5, true, std::to_wstring(kNow - 5)},
      {"a clock at the start of time", "", 0, kNow, true, std::to_wstring(kDay)},
  };
  const std::wstring dir = Folder(driveC / "game");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FreshProgramState(dir);
    session->config.publicKey = W(key->PublicKeyBase64());
    if (step.stored) services.SetRegistryValue(L"CV_TEST_signed", W(step.stored));
    services.SetUnixTime(step.clock);
    PublishManifest({Entry("Setup.exe", installer)});
    SignPublished(*key, step.signedAt);
    RecordingSurface fresh;
    RecordingHost freshHost;
    RunCheckOn(fresh, freshHost);
    EXPECT_EQ(session->phase.Checked(), step.accepted);
    EXPECT_EQ(freshHost.Ended(), !step.accepted);
    EXPECT_EQ(services.Registry().at(L"CV_TEST_signed"), step.storedAfter);
  }
}

}  // namespace
}  // namespace cvtest
