// The MD5 check through a map's checkpoints, on several threads: a file
// passes exactly when it has the map's MD5 and every checkpoint is MD5's
// state there, whatever the pieces it is fed in and the number of threads.
#include "patch/chained_md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hash/md5.h"

namespace cvtest {
namespace {

// The checkpoint interval given to the map builder; the cases below are sized in whole intervals
// of it.
constexpr std::uint32_t kInterval = 64 * 1024;

std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 r(seed);
  // One byte per draw, so the same seed always gives the same bytes.
  for (char& c : out) c = static_cast<char>(r() & 0xFF);
  return out;
}

// The hex MD5 of the whole data, given to Finish so that the map's header carries the file's real
// MD5.
std::string Md5Of(const std::string& data) {
  cv::Md5Context ctx;
  cv::Md5Init(ctx);
  cv::Md5Update(ctx, data.data(), data.size());
  return cv::Md5FinalHex(ctx);
}

cv::BlockMap MapOf(const std::string& data) {
  // The third argument is the checkpoint interval; the last test passes 0 and gets a map that
  // cannot start a check.
  cv::BlockMapBuilder b(4096, 4096, kInterval);
  b.Feed(data.data(), data.size());
  auto map = cv::ReadBlockMap(b.Finish(Md5Of(data)));
  EXPECT_TRUE(map);
  return map ? *map : cv::BlockMap{};
}

// Feeds the data in pieces of the given size with the last one shorter (2500 bytes in pieces of
// 1000 go as 1000, 1000, 500) and reports whether the whole matched the map.
bool Check(const cv::BlockMap& map, const std::string& fed, int lanes, std::size_t piece) {
  cv::ThreadPool threads;
  cv::ChainedMd5 chain(map.header, map.checkpoints, lanes, threads);
  EXPECT_TRUE(chain.Start());
  chain.Reset();
  for (std::size_t at = 0; at < fed.size(); at += piece) chain.Feed(fed.data() + at, std::min(piece, fed.size() - at));
  return chain.Verified();
}

TEST(ChainedMd5Test, TheFileItselfPassesInAnyPiecesOnAnyNumberOfThreads) {
  // Lengths just under, at and over one interval, several whole intervals, and 700001, which is
  // not a multiple; each length also serves as its seed.
  for (const std::size_t length : {std::size_t{1}, std::size_t{kInterval - 1}, std::size_t{kInterval},
                                   std::size_t{kInterval + 1}, std::size_t{5 * kInterval}, std::size_t{700001}}) {
    const std::string data = RandomBytes(length, length);
    const cv::BlockMap map = MapOf(data);
    for (const int lanes : {1, 2, 3, 8}) {
      for (const std::size_t piece : {std::size_t{1000}, std::size_t{kInterval}, std::size_t{1 << 20}}) {
        EXPECT_TRUE(Check(map, data, lanes, piece)) << length << " bytes, " << lanes << " lanes, pieces of " << piece;
      }
    }
  }
}

TEST(ChainedMd5Test, AnythingButTheFileAndItsTrueCheckpointsFails) {
  const std::string data = RandomBytes(5 * kInterval + 1234, 3);
  const cv::BlockMap good = MapOf(data);
  // Asserted for this length so that the cases below can change checkpoints up to index 4.
  ASSERT_EQ(good.checkpoints.size(), 5u);
  struct Case {
    const char* name;
    std::function<void(cv::BlockMap&, std::string&)> spoil;
  };
  const Case cases[] = {
      {"a byte of the first interval", [](cv::BlockMap&, std::string& d) { d[10] ^= 1; }},
      {"a byte of a middle interval", [](cv::BlockMap&, std::string& d) { d[3 * kInterval + 5] ^= 1; }},
      {"the last byte", [](cv::BlockMap&, std::string& d) { d.back() ^= 1; }},
      {"a byte short", [](cv::BlockMap&, std::string& d) { d.pop_back(); }},
      {"an interval short", [](cv::BlockMap&, std::string& d) { d.resize(5 * kInterval); }},
      {"a byte more", [](cv::BlockMap&, std::string& d) { d.push_back('x'); }},
      {"nothing", [](cv::BlockMap&, std::string& d) { d.clear(); }},
      {"a wrong checkpoint", [](cv::BlockMap& m, std::string&) { m.checkpoints[2][1] ^= 1; }},
      {"the last checkpoint wrong", [](cv::BlockMap& m, std::string&) { m.checkpoints[4][3] ^= 0x80000000u; }},
      {"two checkpoints swapped", [](cv::BlockMap& m, std::string&) { std::swap(m.checkpoints[0], m.checkpoints[1]); }},
      {"another MD5", [](cv::BlockMap& m, std::string&) { m.header.md5[0] = m.header.md5[0] == '0' ? '1' : '0'; }},
      // Checkpoints and MD5 of other bytes: every interval consistent with
      // the map, none with the file.
      {"the map of other bytes",
       [](cv::BlockMap& m, std::string&) { m = MapOf(RandomBytes(5 * kInterval + 1234, 4)); }},
  };
  // Each case spoils its own copies; good and data stay as they were.
  for (const Case& c : cases) {
    cv::BlockMap map = good;
    std::string fed = data;
    c.spoil(map, fed);
    for (const int lanes : {1, 2, 4}) EXPECT_FALSE(Check(map, fed, lanes, 10000)) << c.name << ", " << lanes << " lanes";
  }
}

// The intervals come in any order, a piece of one between pieces of
// another; each must come whole and once.
TEST(ChainedMd5Test, IntervalsInAnyOrderEachWholeAndOnce) {
  const std::string data = RandomBytes(6 * kInterval + 999, 6);
  const cv::BlockMap map = MapOf(data);
  const auto piece = [&](std::uint64_t k, std::size_t at, std::size_t n) {
    return std::string_view(data).substr(k * kInterval + at, n);
  };
  struct Feeding {
    std::uint64_t interval;
    std::size_t at, n;  // within the interval
  };
  // 6 * kInterval + 999 bytes make intervals 0 to 6, the last of them 999 bytes.
  const std::uint64_t last = 999;  // the last interval's length
  struct Case {
    const char* name;
    std::vector<Feeding> feed;
    bool passes;
  };
  const Case cases[] = {
      {"backwards", {{6, 0, last}, {5, 0, kInterval}, {4, 0, kInterval}, {3, 0, kInterval}, {2, 0, kInterval},
                     {1, 0, kInterval}, {0, 0, kInterval}}, true},
      {"interleaved", {{3, 0, 1000}, {0, 0, 5000}, {3, 1000, kInterval - 1000}, {6, 0, last}, {0, 5000, kInterval - 5000},
                       {1, 0, kInterval}, {5, 0, kInterval}, {2, 0, 7}, {4, 0, kInterval}, {2, 7, kInterval - 7}}, true},
      {"one missing", {{0, 0, kInterval}, {1, 0, kInterval}, {2, 0, kInterval}, {3, 0, kInterval}, {5, 0, kInterval},
                       {6, 0, last}}, false},
      {"one fed twice", {{0, 0, kInterval}, {1, 0, kInterval}, {2, 0, kInterval}, {3, 0, kInterval}, {4, 0, kInterval},
                         {5, 0, kInterval}, {6, 0, last}, {6, 0, last}}, false},
      {"one short", {{0, 0, kInterval}, {1, 0, kInterval}, {2, 0, kInterval - 1}, {3, 0, kInterval}, {4, 0, kInterval},
                     {5, 0, kInterval}, {6, 0, last}}, false},
      {"an interval beyond the file", {{0, 0, kInterval}, {1, 0, kInterval}, {2, 0, kInterval}, {3, 0, kInterval},
                                       {4, 0, kInterval}, {5, 0, kInterval}, {6, 0, last}, {7, 0, 1}}, false},
  };
  for (const Case& c : cases) {
    for (const int lanes : {1, 3}) {
      cv::ThreadPool threads;
      cv::ChainedMd5 chain(map.header, map.checkpoints, lanes, threads);
      ASSERT_TRUE(chain.Start());
      for (const Feeding& f : c.feed) {
        // Interval 7 is past the file; a single byte x is fed for it.
        const std::string_view bytes = f.interval < 7 ? piece(f.interval, f.at, f.n) : std::string_view("x", 1);
        chain.FeedInterval(f.interval, bytes.data(), bytes.size());
      }
      EXPECT_EQ(chain.Verified(), c.passes) << c.name << ", " << lanes << " lanes";
    }
  }
}

// The feeder's way without a copy, as the pass uses it: the bytes are put
// in the room given, a piece of each interval of a group in turn. Counting
// in more than the room, or more than the interval holds, fails the check.
TEST(ChainedMd5Test, FilledInPlaceInTurnAndNeverMoreThanTheRoom) {
  const std::string data = RandomBytes(20 * kInterval + 333, 9);
  const cv::BlockMap map = MapOf(data);
  const std::uint64_t intervals = 21;
  // 20 intervals of kInterval bytes and a last one of 333 bytes.
  const auto length = [&](std::uint64_t k) { return k + 1 < intervals ? std::size_t{kInterval} : std::size_t{333}; };
  {
    cv::ThreadPool threads;
    cv::ChainedMd5 chain(map.header, map.checkpoints, 2, threads);
    ASSERT_TRUE(chain.Start());
    std::vector<std::size_t> fed(intervals, 0);
    // Intervals are filled a group at a time, up to 5000 bytes of each interval of the group in
    // turn, until every interval of the group is whole.
    const std::uint64_t group = chain.IntervalsAtOnce();
    for (std::uint64_t first = 0; first < intervals; first += group) {
      for (bool more = true; more;) {
        more = false;
        for (std::uint64_t k = first; k < std::min(intervals, first + group); ++k) {
          if (fed[k] == length(k)) continue;
          // RoomFor hands out a place to write the bytes of interval k; Filled then counts in how
          // many were written there.
          const cv::ChainedMd5::Room room = chain.RoomFor(k);
          ASSERT_GT(room.size, 0u);
          const std::size_t n = std::min({room.size, length(k) - fed[k], std::size_t{5000}});
          std::memcpy(room.data, data.data() + k * kInterval + fed[k], n);
          chain.Filled(n);
          fed[k] += n;
          more = true;
        }
      }
    }
    EXPECT_TRUE(chain.Verified());
  }
  const auto fails = [&](const std::function<void(cv::ChainedMd5&)>& feed) {
    cv::ThreadPool threads;
    cv::ChainedMd5 chain(map.header, map.checkpoints, 2, threads);
    EXPECT_TRUE(chain.Start());
    feed(chain);
    return chain.Failed() && !chain.Verified();
  };
  // Filled with no room asked for first must fail the check.
  EXPECT_TRUE(fails([](cv::ChainedMd5& c) { c.Filled(1); }));  // no room asked for
  EXPECT_TRUE(fails([](cv::ChainedMd5& c) { c.Filled(c.RoomFor(0).size + 1); }));
  // The last interval holds 333 bytes; counting in 334 (if the room is that large) is more than it
  // holds.
  EXPECT_TRUE(fails([&](cv::ChainedMd5& c) { c.Filled(std::min(c.RoomFor(20).size, length(20) + 1)); }));
  // There is no room for an interval past the last one, and asking for it is enough to fail the
  // check.
  EXPECT_TRUE(fails([&](cv::ChainedMd5& c) { EXPECT_EQ(c.RoomFor(intervals).size, 0u); }));
}

// A check fed part of the file, reset and fed the whole file passes; one
// that failed says so before its end, so that the feeder can stop early.
TEST(ChainedMd5Test, ResetStartsAgainAndAFailureShowsEarly) {
  const std::string data = RandomBytes(8 * kInterval, 8);
  const cv::BlockMap map = MapOf(data);
  cv::ThreadPool threads;
  cv::ChainedMd5 chain(map.header, map.checkpoints, 2, threads);
  ASSERT_TRUE(chain.Start());
  std::string wrong = data;
  wrong[100] ^= 1;
  // Three intervals with a flipped byte in the first; the failure must show now, not only after
  // the whole file.
  chain.Feed(wrong.data(), 3 * kInterval);
  EXPECT_FALSE(chain.Verified());
  EXPECT_TRUE(chain.Failed());
  chain.Reset();
  EXPECT_FALSE(chain.Failed());
  // A correct but partial feed that a Reset then throws away; the whole file fed after it must
  // still pass.
  chain.Feed(data.data(), 2 * kInterval + 17);
  chain.Reset();
  chain.Feed(data.data(), data.size());
  EXPECT_TRUE(chain.Verified());
  EXPECT_FALSE(chain.Failed());
}

TEST(ChainedMd5Test, AMapWithoutCheckpointsCannotStart) {
  const std::string data = RandomBytes(3 * kInterval, 1);
  // Interval 0 gives a map with no checkpoints; Start refuses it, and feeding the whole file
  // afterwards still does not verify.
  cv::BlockMapBuilder b(4096, 4096, 0);
  b.Feed(data.data(), data.size());
  const auto map = cv::ReadBlockMap(b.Finish(Md5Of(data)));
  ASSERT_TRUE(map);
  cv::ThreadPool threads;
  cv::ChainedMd5 chain(map->header, map->checkpoints, 2, threads);
  EXPECT_FALSE(chain.Start());
  chain.Feed(data.data(), data.size());
  EXPECT_FALSE(chain.Verified());
}

}  // namespace
}  // namespace cvtest
