// The Windows mutex and condition variable: exclusion, hand-overs in turn
// and the waits that give up.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/sync.h"

namespace cv {
namespace {

TEST(Sync, ThreadsTakingTurnsSeeEveryHandOverAndEveryCount) {
  Mutex m;
  ConditionVariable turnChanged;
  int turn = 0;      // whose turn: 0 this thread, 1 the other
  long counted = 0;  // both threads add, also outside their turns
  constexpr int kTurns = 2000;
  std::thread other([&] {
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock<Mutex> lock(m);
      turnChanged.wait(lock, [&] { return turn == 1; });
      turn = 0;
      ++counted;
      turnChanged.notify_one();
    }
  });
  std::thread adder([&] {
    for (int i = 0; i < 100000; ++i) {
      std::lock_guard<Mutex> lock(m);
      ++counted;
    }
  });
  for (int i = 0; i < kTurns; ++i) {
    std::unique_lock<Mutex> lock(m);
    turn = 1;
    turnChanged.notify_all();
    ASSERT_TRUE(turnChanged.wait_for(lock, std::chrono::seconds(10), [&] { return turn == 0; })) << "turn " << i;
  }
  other.join();
  adder.join();
  EXPECT_EQ(counted, kTurns + 100000);
}

TEST(Sync, WaitsGiveUpAfterTheirTimeAndALockHeldElsewhereIsNotTaken) {
  Mutex m;
  ConditionVariable never;
  std::unique_lock<Mutex> lock(m);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(never.wait_for(lock, std::chrono::milliseconds(120), [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  EXPECT_TRUE(never.wait_for(lock, std::chrono::hours(1), [] { return true; }));  // holds already: no wait

  bool taken = true;
  std::thread([&] { taken = m.try_lock(); }).join();
  EXPECT_FALSE(taken);
  lock.unlock();
  std::thread([&] {
    taken = m.try_lock();
    if (taken) m.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace cv
