#include "platform/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Jobs that can only end together (each waits for all the others) all end:
// a job never waits for a thread behind another, whether the pool had a
// thread for it or had to make one.
TEST(ThreadPoolTest, JobsRunAtOnceBeyondTheThreadsMadeAhead) {
  cv::ThreadPool pool;
  pool.Reserve(2);
  EXPECT_EQ(pool.Idle(), 2u);
  constexpr int kJobs = 5;
  std::latch together(kJobs);
  std::vector<cv::PooledJob> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(pool.Run([&] { together.arrive_and_wait(); }));
  for (cv::PooledJob& j : jobs) j.Join();
  // Every thread waits for the next job.
  EXPECT_EQ(pool.Idle(), static_cast<std::size_t>(kJobs));
}

// Jobs one after another run on the threads made ahead, and a join returns
// only once the job has ended and let go of what it held.
TEST(ThreadPoolTest, LaterJobsTakeTheSameThreadsAndAJoinWaitsForTheEnd) {
  cv::ThreadPool pool;
  pool.Reserve(2);
  std::mutex m;
  std::set<std::thread::id> ran;
  for (int round = 0; round < 20; ++round) {
    auto held = std::make_shared<int>(round);
    std::atomic<bool> finished{false};
    cv::PooledJob job = pool.Run([&, held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
      {
        std::lock_guard<std::mutex> lock(m);
        ran.insert(std::this_thread::get_id());
      }
      finished = true;
    });
    EXPECT_TRUE(job.Joinable());
    job.Join();
    EXPECT_FALSE(job.Joinable());
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(held.use_count(), 1);
  }
  EXPECT_LE(ran.size(), 2u);
  EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(pool.Idle(), 2u);
}

// A handle dropped without a join waits for its job, as does one assigned over.
TEST(ThreadPoolTest, AHandleLetGoWaitsForItsJob) {
  cv::ThreadPool pool;
  std::atomic<int> ended{0};
  {
    cv::PooledJob a = pool.Run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ended;
    });
    a = pool.Run([&] { ++ended; });
    EXPECT_GE(ended.load(), 1);  // the first was joined before the second took its place
  }
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
