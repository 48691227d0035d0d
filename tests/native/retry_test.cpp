// The schedule of retries, with a fixed draw and hand-made ticks (nothing sleeps).
#include "download/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace cvtest {
namespace {

TEST(RetryTest, TransientStatuses) {
  struct Case {
    std::uint32_t status;
    bool transient;
  };
  const Case cases[] = {{408, true},  {429, true},  {500, true},  {502, true},  {503, true},  {504, true},
                        {0, false},   {200, false}, {206, false}, {400, false}, {401, false}, {403, false},
                        {404, false}, {410, false}, {416, false}, {501, false}, {505, false}, {599, false}};
  for (const Case& c : cases) EXPECT_EQ(cv::IsTransientStatus(c.status), c.transient) << c.status;
}

// One step of a schedule's life: a failure at a tick (or progress), and the wait expected.
struct Step {
  std::uint32_t nowMs;
  bool progressed = false;  // Progressed() instead of a failure
  std::optional<std::uint32_t> retryAfterMs = std::nullopt;
  bool receivedData = false;
  std::optional<std::uint32_t> wait = std::nullopt;  // expected; nothing: gives up
};

TEST(RetryTest, Schedules) {
  constexpr std::uint32_t kNear = 0xFFFFF000u;  // 4096 ms before the tick count wraps
  struct Case {
    const char* name;
    double draw;
    std::uint32_t patienceMs;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the whole wait: 1, 2, 4, 8, 16, 30 s",
       1.0 - 1e-12,
       10 * 60 * 1000,
       {{0, false, {}, false, 999}, {1000, false, {}, false, 1999}, {3000, false, {}, false, 3999},
        {7000, false, {}, false, 7999}, {15000, false, {}, false, 15999}, {31000, false, {}, false, 29999},
        {61000, false, {}, false, 29999}}},
      {"half the wait drawn",
       0.5,
       cv::RetrySchedule::kPatienceMs,
       {{0, false, {}, false, 500}, {500, false, {}, false, 1000}, {1500, false, {}, false, 2000},
        {3500, false, {}, false, 4000}}},
      {"no wait drawn", 0.0, cv::RetrySchedule::kPatienceMs, {{5, false, {}, false, 0}, {5, false, {}, false, 0}}},
      {"gives up once the patience has passed",
       0.5,
       60000,
       {{100, false, {}, false, 500}, {30000, false, {}, false, 1000}, {60100, false, {}, false, std::nullopt}}},
      {"gives up when the wait would end past the patience",
       1.0 - 1e-12,
       10000,
       {{0, false, {}, false, 999}, {1000, false, {}, false, 1999}, {3000, false, {}, false, 3999},
        {7000, false, {}, false, std::nullopt}}},
      {"a wait that ends at the patience is kept",
       0.5,
       2000,
       {{0, false, {}, false, 500}, {1000, false, {}, false, 1000}}},
      {"progress starts the count again",
       0.5,
       60000,
       {{0, false, {}, false, 500}, {500, false, {}, false, 1000}, {1500, false, {}, false, 2000},
        {50000, true}, {59000, false, {}, false, 500}, {100000, false, {}, false, 1000}}},
      {"a failure that brought data starts the count again",
       0.5,
       60000,
       {{0, false, {}, false, 500}, {500, false, {}, false, 1000}, {70000, false, {}, true, 500},
        {70500, false, {}, false, 1000}}},
      {"Retry-After replaces the drawn wait",
       0.5,
       cv::RetrySchedule::kPatienceMs,
       {{0, false, 7000u, false, 7000}, {7000, false, 0u, false, 0}, {7000, false, {}, false, 2000}}},
      {"Retry-After capped",
       0.5,
       10 * 60 * 1000,
       {{0, false, 3600000u, false, cv::RetrySchedule::kMaxRetryAfterMs}}},
      {"Retry-After past the patience gives up",
       0.5,
       60000,
       {{0, false, {}, false, 500}, {20000, false, 45000u, false, std::nullopt}}},
      {"ticks that wrap",
       0.5,
       10000,
       {{kNear, false, {}, false, 500}, {kNear + 3000, false, {}, false, 1000},
        {kNear + 8000, false, {}, false, 2000}, {kNear + 9000, false, {}, false, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double draw = c.draw;
    cv::RetrySchedule schedule([draw] { return draw; }, c.patienceMs);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      SCOPED_TRACE(k);
      if (s.progressed) {
        schedule.Progressed();
        continue;
      }
      cv::RequestFailure failure;
      failure.transient = true;
      failure.retryAfterMs = s.retryAfterMs;
      failure.receivedData = s.receivedData;
      EXPECT_EQ(schedule.NextWait(s.nowMs, failure), s.wait);
    }
  }
}

// A draw out of its range (a caller's mistake) never makes a wait longer
// than the step's, nor one that wraps.
TEST(RetryTest, DrawOutOfRangeIsClamped) {
  for (const double d : {-3.0, 1.0, 7.5}) {
    cv::RetrySchedule schedule([d] { return d; });
    const auto wait = schedule.NextWait(0, cv::RequestFailure{true});
    ASSERT_TRUE(wait.has_value());
    EXPECT_LE(*wait, 1000u) << d;
  }
}

TEST(RetryTest, RandomDrawIsInRangeAndVaries) {
  auto draw = cv::RandomDraw();
  double lo = 1.0, hi = 0.0;
  for (int i = 0; i < 1000; ++i) {
    const double d = draw();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_LT(lo, 0.1);
  EXPECT_GT(hi, 0.9);
  // Two schedules' draws are not the same sequence.
  auto other = cv::RandomDraw();
  bool differ = false;
  for (int i = 0; i < 8 && !differ; ++i) differ = draw() != other();
  EXPECT_TRUE(differ);
}

// A draw function used from two threads at once (a mistake the guard keeps
// harmless): every draw takes its own step of the one generator, so no
// value comes out twice (two steps of the generator giving the same double
// is far less likely than one in a million), and each is in [0, 1).
TEST(RetryTest, RandomDrawSharedByThreads) {
  constexpr int kDraws = 10000;
  auto draw = cv::RandomDraw();
  std::vector<double> drawn[2];
  auto run = [draw](std::vector<double>& out) {
    out.reserve(kDraws);
    for (int i = 0; i < kDraws; ++i) out.push_back(draw());
  };
  std::thread a(run, std::ref(drawn[0])), b(run, std::ref(drawn[1]));
  a.join();
  b.join();
  std::vector<double> all(drawn[0]);
  all.insert(all.end(), drawn[1].begin(), drawn[1].end());
  ASSERT_EQ(all.size(), 2u * kDraws);
  for (const double d : all) {
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a value was drawn twice";
}

// RetryLoop over a schedule with a fixed draw (0.5: half of each step's
// wait) and a clock that moves only by the tries and the waits: each try
// takes kTryMs, each wait the time it was handed.
TEST(RetryTest, Loops) {
  constexpr std::uint32_t kTryMs = 4000;
  enum Try { Ok, Transient, TransientWithData, Permanent };
  struct Case {
    const char* name;
    std::uint32_t patienceMs;
    unsigned maxTries;         // 0: the patience alone (RetrySchedule's own constructor)
    std::vector<Try> tries;    // the last one repeats
    int stopAtWait;            // the wait (0 the first) that returns false; -1: none
    bool noWait;               // RetryLoop without a wait
    cv::RetryEnd end;
    unsigned triesMade;
    std::vector<std::uint32_t> waits;
  };
  const Case cases[] = {
      {"success at the first try", 60000, 0, {Ok}, -1, false, cv::RetryEnd::Done, 1, {}},
      {"transient, then success", 60000, 0, {Transient, Transient, Ok}, -1, false, cv::RetryEnd::Done, 3,
       {500, 1000}},
      {"permanent ends at once", 60000, 0, {Permanent}, -1, false, cv::RetryEnd::Failed, 1, {}},
      {"permanent after transient", 60000, 0, {Transient, Permanent}, -1, false, cv::RetryEnd::Failed, 2, {500}},
      // Failures at 4000, 8500 and 13500 ms: the third wait (2000) would end
      // 11500 ms after the first failure, past the patience.
      {"gives up after the patience", 10000, 0, {Transient}, -1, false, cv::RetryEnd::Failed, 3, {500, 1000}},
      // The third try brings data: the count starts again at its failure.
      {"a try that received data starts the count again", 10000, 0,
       {Transient, Transient, TransientWithData, Transient}, -1, false, cv::RetryEnd::Failed, 5,
       {500, 1000, 500, 1000}},
      {"a wait that returns false stops at once", 60000, 0, {Transient}, 0, false, cv::RetryEnd::Stopped, 1, {500}},
      {"a later wait that returns false", 60000, 0, {Transient}, 2, false, cv::RetryEnd::Stopped, 3,
       {500, 1000, 2000}},
      {"no wait: one try", 60000, 0, {Transient}, -1, true, cv::RetryEnd::Failed, 1, {}},
      {"a count of tries in all", 0, 3, {Transient}, -1, false, cv::RetryEnd::Failed, 3, {500, 1000}},
      {"a count of tries, whatever data they bring", 0, 3, {TransientWithData}, -1, false, cv::RetryEnd::Failed, 3,
       {500, 500}},
      {"success within the count of tries", 0, 3, {Transient, Transient, Ok}, -1, false, cv::RetryEnd::Done, 3,
       {500, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::RetrySchedule schedule = c.maxTries != 0 ? cv::RetrySchedule::OfTries([] { return 0.5; }, c.maxTries)
                                                 : cv::RetrySchedule([] { return 0.5; }, c.patienceMs);
    std::uint32_t clock = 0;
    unsigned made = 0;
    std::vector<std::uint32_t> waits;
    const cv::RetryAttempt attempt = [&]() -> std::optional<cv::RequestFailure> {
      const Try t = c.tries[std::min<std::size_t>(made, c.tries.size() - 1)];
      ++made;
      clock += kTryMs;
      cv::RequestFailure failure;
      switch (t) {
        case Ok:
          return std::nullopt;
        case Transient:
        case TransientWithData:
          failure.transient = true;
          failure.receivedData = t == TransientWithData;
          break;
        case Permanent:
          failure.status = 404;
          break;
      }
      return failure;
    };
    cv::RetryWait wait;
    if (!c.noWait) {
      wait = [&](std::uint32_t ms) {
        const bool go = static_cast<int>(waits.size()) != c.stopAtWait;
        waits.push_back(ms);
        clock += ms;
        return go;
      };
    }
    EXPECT_EQ(cv::RetryLoop(schedule, attempt, wait, [&clock] { return clock; }), c.end);
    EXPECT_EQ(made, c.triesMade);
    EXPECT_EQ(waits, c.waits);
  }
}

}  // namespace
}  // namespace cvtest
