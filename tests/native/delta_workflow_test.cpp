// Updates of a present old copy through the new file's block map, as the
// download worker runs them against the publisher test server: only the
// changed ranges come over the wire, any doubt fetches the file whole, and
// a stop in the middle loses none of what was fetched.
#include "workflow_fixture.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <utility>

#include "patch/block_map.h"
#include "patch/delta_update.h"
#include "platform/fs.h"
#include "workflow/ui_texts.h"

namespace cvtest {
namespace {

// An old version of a 4 MiB file and a new one: three 64 KiB regions
// rewritten and 1,000 bytes inserted near the start.
struct Versions {
  std::string old, now;
  std::uint64_t changed = 0;
};

Versions MakeVersions(std::size_t size = 4 * 1024 * 1024) {
  Versions v;
  v.old = TestContent(size, 7);
  v.now = v.old;
  std::mt19937 rng(11);
  for (std::size_t at : {size / 5 + 123, size / 2 + 4567, size - size / 7}) {
    for (std::size_t i = 0; i < 65536; ++i) v.now[at + i] = static_cast<char>(rng());
    v.changed += 65536;
  }
  std::string inserted(1000, '\0');
  for (char& c : inserted) c = static_cast<char>(rng());
  v.now.insert(70000, inserted);
  v.changed += inserted.size();
  return v;
}

std::string MapOf(const std::string& content, std::uint32_t block = cv::kDefaultBlockSize,
                  std::uint32_t sub = cv::kDefaultSubBlockSize,
                  std::uint32_t checkpoints = cv::kDefaultCheckpointInterval) {
  cv::BlockMapBuilder builder(block, sub, checkpoints);
  builder.Feed(content.data(), content.size());
  return builder.Finish(Md5Hex(content));
}

class DeltaTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    dir = Folder(driveC / "game");
    services.SetAutoTick(true);
  }
  void Publish(const Versions& v, const std::string& map) {
    Serve("world.pak", 0);
    WriteAll(server.root() / "game" / "world.pak", v.now);
    if (!map.empty()) WriteAll(server.root() / "game" / "world.pak.cvblocks", map);
    WriteAll(driveC / "game" / "world.pak", v.old);
    PublishManifest({SizedEntry("world.pak", v.now)});
  }
  void CheckAndStart() { WorkflowTest::CheckAndStart(dir); }
  std::vector<LoggedRequest> RequestsFor(const std::string& path) {
    std::vector<LoggedRequest> out;
    for (auto& r : Requests(server.url())) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // The byte ranges a request asked for: [first, last], an open end as the file's last byte.
  static std::pair<std::uint64_t, std::uint64_t> RangeOf(const LoggedRequest& r, std::uint64_t size) {
    const auto p = r.headers.find("Range: bytes=");
    if (p == std::string::npos) return {0, size - 1};
    const std::string asked = r.headers.substr(p + 13, r.headers.find("\r\n", p) - p - 13);
    const auto dash = asked.find('-');
    const std::uint64_t first = std::stoull(asked.substr(0, dash));
    const std::string last = asked.substr(dash + 1);
    return {first, last.empty() ? size - 1 : std::min<std::uint64_t>(std::stoull(last), size - 1)};
  }
  std::uint64_t AskedBytes(const std::vector<LoggedRequest>& reqs, std::uint64_t size) {
    std::uint64_t sum = 0;
    for (const auto& r : reqs) {
      const auto [first, last] = RangeOf(r, size);
      sum += last - first + 1;
    }
    return sum;
  }
  std::filesystem::path Local(const std::string& name) { return driveC / "game" / name; }

  std::wstring dir;
};

// With one connection the pass fetches every changed run itself when it
// reaches it; with more, threads fetch them ahead of the pass.
class DeltaConnections : public DeltaTest, public ::testing::WithParamInterface<int> {};

TEST_P(DeltaConnections, PresentOldCopyBecomesTheNewFileFetchingOnlyTheChangedRanges) {
  const Versions v = MakeVersions();
  const std::string map = MapOf(v.now);
  Publish(v, map);
  session->config.connections = GetParam();
  CheckAndStart();
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  for (const char* leftover : {"world.pak.tmp", "world.pak.des", "world.pak.dlt"}) {
    EXPECT_FALSE(std::filesystem::exists(Local(leftover))) << leftover;
  }
  const auto reqs = RequestsFor("/game/world.pak");
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_NE(r.headers.find("Range: bytes="), std::string::npos);
  }
  // Each changed region costs at most a couple of sub-blocks around it.
  EXPECT_LE(AskedBytes(reqs, v.now.size()), v.changed + 8 * cv::kDefaultSubBlockSize + 64 * 1024);
  EXPECT_FALSE(RequestsFor("/game/world.pak.cvblocks").empty());
  EXPECT_EQ(session->statusLog.Get(), L"SDI");
  EXPECT_EQ(ui.Text(cv::kPercentLabel), L"100%");
}

INSTANTIATE_TEST_SUITE_P(Connections, DeltaConnections, ::testing::Values(1, 4));

// What an update takes is made while the ready window shows (its threads
// in the session's pool, its further connections on their shelf), and the
// update starts no thread of its own; a download without an old copy to
// update makes none of it.
TEST_F(DeltaTest, ThreadsAndConnectionsMadeAheadAreWhatTheUpdateTakes) {
  const Versions v = MakeVersions();
  Publish(v, MapOf(v.now));
  session->config.connections = 4;
  const auto threads = static_cast<std::size_t>(cv::DeltaUpdateThreads(4));
  const auto connections = static_cast<std::size_t>(cv::DeltaUpdateConnections(4));
  session->downloadDir.Set(dir);
  RunCheck();
  ASSERT_TRUE(Eventually([&] {
    return session->updateThreads.Idle() == threads && session->spareConnections.Count() == connections;
  }));
  // The file's first range is answered only once another request has come
  // (on another connection): whatever the threads' timing, the update
  // cannot fetch every gap on its own connection, as it may when each gap
  // has been fetched before the search passes the next.
  ASSERT_TRUE(SetFaults(server.url(), R"([{"path":"/game/world.pak","when_range":true,"await_request":20,"once":true}])"));
  cv::OnStartButton(*session);
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  EXPECT_EQ(session->updateThreads.Idle(), threads);
  EXPECT_LT(session->spareConnections.Count(), connections);
}

TEST_F(DeltaTest, NothingIsMadeAheadForAFileWithoutAnOldCopy) {
  const Versions v = MakeVersions();
  Publish(v, MapOf(v.now));
  std::filesystem::remove(Local("world.pak"));
  session->downloadDir.Set(dir);
  RunCheck();
  ASSERT_TRUE(Eventually([&] { return session->transferKits.Count() == 1; }));
  session->workers.WaitForAll();
  EXPECT_EQ(session->updateThreads.Idle(), 0u);
  EXPECT_EQ(session->spareConnections.Count(), 0u);
}

// A map without MD5 checkpoints (an earlier tool's) updates the file as well:
// its MD5 is checked in one go.
TEST_F(DeltaTest, MapWithoutCheckpointsUpdatesTheFileToo) {
  const Versions v = MakeVersions();
  Publish(v, MapOf(v.now, cv::kDefaultBlockSize, cv::kDefaultSubBlockSize, 0));
  CheckAndStart();
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  EXPECT_LE(AskedBytes(RequestsFor("/game/world.pak"), v.now.size()),
            v.changed + 8 * cv::kDefaultSubBlockSize + 64 * 1024);
}

// The pass does not wait for the search to reach a block that moved far
// (from late in the old copy to the start of the new file): it is fetched,
// at the cost of its own bytes, and everything else is copied.
TEST_F(DeltaTest, BlockMovedFarIsFetchedRatherThanWaitedFor) {
  Versions v = MakeVersions(40 * 1024 * 1024);
  // A block of the old copy's second half moved to the start of the new file.
  v.now.replace(0, 65536, v.old.substr(30 * 1024 * 1024 + 5, 65536));
  Publish(v, MapOf(v.now));
  CheckAndStart();
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  EXPECT_LE(AskedBytes(RequestsFor("/game/world.pak"), v.now.size()),
            v.changed + 8 * cv::kDefaultSubBlockSize + 64 * 1024);
}

// Whatever goes wrong with the map or the ranges, the file comes whole and
// right, without a message.
struct FallbackCase {
  const char* name;
  enum Map { None, OtherVersion, WrongBlockHash, WrongCheckpoint, Garbage } map;
  const char* faults;  // publisher server rules, "" for none
  bool fetchedWhole;   // one request for the whole file at the end
};

const FallbackCase kFallbackCases[] = {
    {"NoMapOnTheServer", FallbackCase::None, "", true},
    {"MapOfAnotherVersion", FallbackCase::OtherVersion, "", true},
    {"MapThatLiesAboutABlock", FallbackCase::WrongBlockHash, "", true},
    {"MapThatLiesAboutAnMd5Checkpoint", FallbackCase::WrongCheckpoint, "", true},
    {"MapThatIsNoMap", FallbackCase::Garbage, "", true},
    {"ServerThatIgnoresRanges", FallbackCase::OtherVersion, R"([{"path":"/game/world.pak.cvblocks","ignore_range":true}])",
     true},
    {"ServerThatSendsAnotherRange",
     FallbackCase::None,
     R"([{"path":"/game/world.pak","when_range":true,"wrong_range_start":0,"once":true}])", true},
};

class DeltaFallback : public DeltaTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DeltaFallback, FetchesTheWholeFileAndGetsItRight) {
  const FallbackCase& c = GetParam();
  const Versions v = MakeVersions();
  std::string map;
  switch (c.map) {
    case FallbackCase::None:
      map = c.faults[0] != '\0' ? MapOf(v.now) : std::string();
      break;
    case FallbackCase::OtherVersion:
      map = c.faults[0] != '\0' ? MapOf(v.now) : MapOf(v.old);
      break;
    case FallbackCase::WrongBlockHash: {
      map = MapOf(v.now);
      // The hash of the sub-block that holds the insertion: its bytes are
      // fetched and fail it.
      const std::uint64_t subTable = cv::ReadBlockMapHeader(map)->SubTableOffset();
      map[subTable + cv::kSubBlockSumSize * (70000 / cv::kDefaultSubBlockSize)] ^= 0x5a;
      break;
    }
    case FallbackCase::WrongCheckpoint:
      // Every block and sub-block as the file has them; the MD5's state
      // after its second MiB is not.
      map = MapOf(v.now);
      map[cv::ReadBlockMapHeader(map)->CheckpointOffset() + cv::kCheckpointSize + 3] ^= 0x10;
      break;
    case FallbackCase::Garbage:
      map = std::string(5000, 'x');
      break;
  }
  Publish(v, map);
  if (c.faults[0] != '\0') ASSERT_TRUE(SetFaults(server.url(), c.faults));
  CheckAndStart();
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  EXPECT_FALSE(std::filesystem::exists(Local("world.pak.dlt")));
  const auto reqs = RequestsFor("/game/world.pak");
  ASSERT_FALSE(reqs.empty());
  if (c.fetchedWhole) {
    // The server logs each connection on a thread of its own: a range sent
    // just before the update gave up may be logged after the whole file's
    // request, so that request is looked for, not taken to be the last.
    EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const LoggedRequest& r) {
      return RangeOf(r, v.now.size()) == std::make_pair(std::uint64_t{0}, std::uint64_t{v.now.size() - 1});
    })) << [&] {
      std::string all;
      for (const auto& r : reqs) {
        const auto [first, last] = RangeOf(r, v.now.size());
        all += std::to_string(first) + "-" + std::to_string(last) + " (conn " + r.conn + ") ";
      }
      return all;
    }();
  }
  EXPECT_EQ(session->statusLog.Get(), L"SDI");
}

INSTANTIATE_TEST_SUITE_P(Table, DeltaFallback, ::testing::ValuesIn(kFallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A pause in the middle of the changed ranges, then the next press: the
// ranges fetched before the pause are not asked for again, and the old
// copy is untouched until the new file takes its name.
TEST_F(DeltaTest, PauseInTheMiddleResumesWithoutFetchingARangeTwice) {
  const Versions v = MakeVersions();
  Publish(v, MapOf(v.now));
  // The second range request stalls: time for the pause press.
  ASSERT_TRUE(SetFaults(server.url(),
                        R"([{"path":"/game/world.pak","when_range":true,"skip":1,"stall":2,"stall_after":1000,"once":true}])"));
  CheckAndStart();
  // The ranges arrive on several connections at once, and the server logs
  // them in the order they came, not the order its rules saw them: the
  // record, not the log, tells which ones were complete. The pause comes
  // once one is, while the stalled one holds the update back.
  const auto recordedRanges = [&] {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::istringstream lines(ReadAll(Local("world.pak.dlt")));
    std::string head;
    std::getline(lines, head);
    std::uint64_t first = 0, length = 0;
    while (lines >> first >> length) ranges.emplace_back(first, first + length - 1);
    return ranges;
  };
  ASSERT_TRUE(Eventually([&] {
    return RequestsFor("/game/world.pak").size() >= 2 && std::filesystem::exists(Local("world.pak.dlt")) &&
           !recordedRanges().empty();
  }));
  cv::OnStartButton(*session);  // pause
  ASSERT_TRUE(Parked());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.old);
  EXPECT_TRUE(std::filesystem::exists(Local("world.pak.dlt")));
  const auto complete = recordedRanges();
  ASSERT_FALSE(complete.empty());
  const auto before = RequestsFor("/game/world.pak");
  cv::OnStartButton(*session);  // resume
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  const auto all = RequestsFor("/game/world.pak");
  // The requests complete before the pause are not asked for again.
  for (std::size_t i = before.size(); i < all.size(); ++i) {
    for (const auto& range : complete) EXPECT_NE(RangeOf(all[i], v.now.size()), range);
  }
  EXPECT_TRUE(ui.Boxes().empty());
}

// A stop inside a long range keeps the pieces of it that arrived checked:
// the next press asks for the rest of the range only.
TEST_F(DeltaTest, StopInsideALongRangeGoesOnFromItsCheckedPieces) {
  Versions v;
  v.old = TestContent(8 * 1024 * 1024, 9);
  v.now = v.old;
  const std::size_t at = 2 * 1024 * 1024 + 123, length = 3 * 1024 * 1024;
  const std::string region = TestContent(length, 10);
  v.now.replace(at, length, region);
  Publish(v, MapOf(v.now));
  ASSERT_TRUE(SetFaults(server.url(),
                        R"([{"path":"/game/world.pak","when_range":true,"stall":3,"stall_after":1600000,"once":true}])"));
  CheckAndStart();
  ASSERT_TRUE(Eventually([&] { return !RequestsFor("/game/world.pak").empty(); }));
  // Past the first 1,600,000 bytes of the range, which stalls there.
  ASSERT_TRUE(Eventually([&] {
    return std::filesystem::exists(Local("world.pak.dlt")) &&
           ReadAll(Local("world.pak.dlt")).find('\n', ReadAll(Local("world.pak.dlt")).find('\n') + 1) != std::string::npos;
  }));
  cv::OnStartButton(*session);  // pause
  ASSERT_TRUE(Parked());
  cv::OnStartButton(*session);  // resume
  ASSERT_TRUE(Finished());
  EXPECT_EQ(ReadAll(Local("world.pak")), v.now);
  const auto reqs = RequestsFor("/game/world.pak");
  ASSERT_EQ(reqs.size(), 2u);
  const auto first = RangeOf(reqs[0], v.now.size());
  const auto second = RangeOf(reqs[1], v.now.size());
  EXPECT_EQ(second.second, first.second);
  EXPECT_GE(second.first, first.first + 1024 * 1024);
  EXPECT_LE(second.first, first.first + 1600000);
  EXPECT_TRUE(ui.Boxes().empty());
}

}  // namespace
}  // namespace cvtest
