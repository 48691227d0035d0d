// The workers' group: it owns their threads and joins them, a prepared
// worker runs only after Go, and the close's one way out for workers that
// do not end (let go, still counted, safe to outlive the group).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/stop_token.h"
#include "workflow/worker.h"

namespace cvtest {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WorkerTest, APreparedWorkerRunsAfterGoAndEndsHowever) {
  cv::WorkerGroup group;
  int madeFirst = 0;
  int seen = -1;
  std::shared_ptr<cv::Worker> w = cv::Worker::Prepare(group, [&] { seen = madeFirst; });
  ASSERT_TRUE(w);
  madeFirst = 7;  // a body that ran before Go would race with this
  EXPECT_FALSE(w->Done());
  w->Go();
  w->Wait();
  EXPECT_EQ(seen, 7);

  // Ended by a stop, by an exception (its failure handler runs), or by
  // returning: each counts as done, and the group waits for none of them.
  cv::StopToken stop;
  stop.Request();
  std::atomic<int> failures{0};
  const auto onFailure = [&failures] { ++failures; };
  std::shared_ptr<cv::Worker> stopped = cv::Worker::Start(group, [&stop] { stop.Check(); }, onFailure);
  std::shared_ptr<cv::Worker> failed =
      cv::Worker::Start(group, [] { throw std::runtime_error("a fault"); }, onFailure);
  ASSERT_TRUE(stopped && failed);
  group.WaitForAll();
  EXPECT_TRUE(stopped->Done() && failed->Done());
  EXPECT_EQ(failures.load(), 1);
}

// What a worker's body holds is let go before the worker counts as ended,
// and the group's wait joins its thread: nothing of a worker is left once
// WaitForAll has returned, though its handle lives on.
TEST(WorkerTest, TheGroupJoinsItsWorkers) {
  cv::WorkerGroup group;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::shared_ptr<cv::Worker> w = cv::Worker::Start(group, [held = std::move(held)] {});
  group.WaitForAll();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(w->Done());
  // Later workers reap the ended ones' threads as they start.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cv::Worker::Start(group, [] {}));
  EXPECT_TRUE(group.WaitForAllFor(20000));
}

// A worker that does not end within the close's wait (its call ignores the
// stop) is let go: the close returns at once, the worker is still counted,
// and it may end after its group is gone, touching nothing of it.
TEST(WorkerTest, ALetGoWorkerIsCountedAndMayOutliveItsGroup) {
  cv::StopToken release;  // what the stuck call waits for; outlives every worker
  auto group = std::make_unique<cv::WorkerGroup>();
  std::atomic<bool> ended{false};
  ASSERT_TRUE(cv::Worker::Start(*group, [] {}));
  std::shared_ptr<cv::Worker> stuck = cv::Worker::Start(*group, [&release, &ended] {
    while (!release.WaitFor(60000)) {
    }
    ended = true;
  });
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(group->WaitForAllFor(20));
  const Clock::time_point before = Clock::now();
  group->LetGoRunning();
  EXPECT_FALSE(group->WaitForAllFor(0)) << "a let-go worker still counts";
  group.reset();  // joins nothing that still runs
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
  EXPECT_FALSE(ended);
  release.Request();
  stuck->Wait();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace cvtest
