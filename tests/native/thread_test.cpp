// The owner of a thread (joined however its ownership ends, let go only
// when told, a prepared body held until Go) and the stop token (its wait
// cut short by a stop, for every waiter, through an outer token too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/stop_token.h"
#include "platform/thread.h"

namespace cvtest {
namespace {

using Clock = std::chrono::steady_clock;

// A body that cannot end before the test lets it (a stop token it waits on
// for good), and what it leaves behind: `ended` once it returned, and
// `held`, which it keeps until its thread lets go of it.
struct HeldBody {
  cv::StopToken release;
  std::atomic<bool> ended{false};
  std::shared_ptr<int> held = std::make_shared<int>(1);

  cv::Thread::Body Body() {
    return [this, held = held] {
      while (!release.WaitFor(60000)) {
      }
      ended = true;
    };
  }
  // Lets the body end, from another thread a little later, so that an owner
  // that did not wait for its thread is caught returning first.
  std::thread ReleaseSoon() {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      release.Request();
    });
  }
};

TEST(ThreadTest, EveryEndOfOwnershipButLetGoWaitsForTheBody) {
  const std::vector<std::pair<const char*, std::function<void(cv::Thread&)>>> ends = {
      {"Join", [](cv::Thread& t) { t.Join(); }},
      {"destructor", [](cv::Thread& t) { cv::Thread gone = std::move(t); }},
      {"move onto the owner", [](cv::Thread& t) { t = cv::Thread(); }},
  };
  for (const auto& [name, end] : ends) {
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(name) + (prepared ? ", prepared" : ""));
      HeldBody b;
      std::weak_ptr<int> held = b.held;
      b.held.reset();
      cv::Thread t = prepared ? cv::Thread::Prepare(b.Body()) : cv::Thread::Start(b.Body());
      if (prepared) t.Go();
      ASSERT_TRUE(t);
      std::thread releaser = b.ReleaseSoon();
      end(t);
      EXPECT_TRUE(b.ended) << "the owner returned before its thread's body";
      EXPECT_TRUE(held.expired()) << "the thread still held what its body captured";
      EXPECT_FALSE(t);
      releaser.join();
    }
  }
}

// A prepared body runs only after Go, and sees what the maker did first;
// one never started is not run at all, and its thread is still joined.
TEST(ThreadTest, APreparedBodyWaitsForGo) {
  int madeFirst = 0;
  int seen = -1;
  cv::Thread t = cv::Thread::Prepare([&] { seen = madeFirst; });
  madeFirst = 7;  // a body that ran before Go would race with this
  t.Go();
  t.Go();  // no effect once started
  t.Join();
  EXPECT_EQ(seen, 7);

  bool ran = false;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    cv::Thread never = cv::Thread::Prepare([&ran, held = std::move(held)] { ran = true; });
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired()) << "the unstarted thread was not joined";
}

// LetGo returns while the body is still blocked; the thread ends by itself
// later, keeping what it holds by shared ownership until then.
TEST(ThreadTest, ALetGoThreadEndsByItself) {
  auto b = std::make_shared<HeldBody>();
  std::weak_ptr<HeldBody> watch = b;
  cv::Thread t = cv::Thread::Start([b] {
    while (!b->release.WaitFor(60000)) {
    }
    b->ended = true;
  });
  t.LetGo();
  EXPECT_FALSE(t);
  EXPECT_FALSE(b->ended) << "the body cannot have ended: nothing released it";
  {
    cv::Thread none = std::move(t);  // owns nothing: its end waits for nothing
  }
  HeldBody* body = b.get();
  b.reset();
  ASSERT_FALSE(watch.expired()) << "the let-go thread holds its state";
  body->release.Request();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (!watch.expired() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired()) << "the let-go thread did not end by itself";
}

TEST(StopTokenTest, RequestsClearAndTheOuterToken) {
  cv::StopToken ending;
  cv::StopToken pause(ending);
  EXPECT_FALSE(pause.Requested());
  EXPECT_FALSE(pause.WaitFor(5)) << "the time passed without a stop";
  pause.Request();
  EXPECT_TRUE(pause.Requested());
  EXPECT_FALSE(pause.OuterRequested());
  EXPECT_FALSE(ending.Requested()) << "an inner request stays inside";
  EXPECT_THROW(pause.Check(), cv::WorkerStopped);
  pause.Clear();
  EXPECT_FALSE(pause.Requested());
  EXPECT_NO_THROW(pause.Check());
  ending.Request();
  EXPECT_TRUE(pause.Requested());
  EXPECT_TRUE(pause.OuterRequested());
  pause.Clear();
  EXPECT_TRUE(pause.Requested()) << "the outer request stays";
  const Clock::time_point before = Clock::now();
  EXPECT_TRUE(pause.WaitFor(60000));
  EXPECT_TRUE(ending.WaitFor(60000));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10)) << "a stopped token waits not at all";
}

// Waiters on a token and on a token inside it, asleep for a minute, all
// return at the stop, and say it was a stop.
TEST(StopTokenTest, AStopEndsEveryWaitAtOnce) {
  for (const bool throughOuter : {false, true}) {
    SCOPED_TRACE(throughOuter ? "the outer token stopped" : "the token itself stopped");
    cv::StopToken ending;
    cv::StopToken pause(ending);
    constexpr int kWaiters = 8;
    std::atomic<int> waiting{0};
    std::atomic<int> stopped{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      const cv::StopToken& token = (throughOuter && i % 2 == 0) ? ending : pause;
      waiters.emplace_back([&token, &waiting, &stopped] {
        ++waiting;
        if (token.WaitFor(60000)) ++stopped;
      });
    }
    while (waiting.load() < kWaiters) std::this_thread::yield();
    const Clock::time_point before = Clock::now();
    if (throughOuter) {
      ending.Request();
    } else {
      pause.Request();
    }
    for (std::thread& w : waiters) w.join();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(stopped.load(), kWaiters);
  }
}

}  // namespace
}  // namespace cvtest
