// The schedule of retries, with a fixed draw and hand-made ticks (nothing sleeps).
#include "download/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// A draw function used from two threads at once (a mistake the guard keeps harmless).
TEST(RetryTest, RandomDrawSharedByThreads) {
  auto draw = cv::RandomDraw();
  auto run = [draw] {
    for (int i = 0; i < 10000; ++i) {
      const double d = draw();
      if (d < 0.0 || d >= 1.0) std::abort();
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
}

}  // namespace
}  // namespace cvtest
