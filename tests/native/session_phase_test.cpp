// The session's phase: every transition from every phase it can be in,
// what the transitions carry (going on after a check begun again, the
// measuring mark), the end of the program, and readers on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "workflow/session_phase.h"
#include "platform/stop_token.h"

namespace cvtest {
namespace {

using cv::Phase;
using cv::SessionPhase;

// The phases a session can hold, each with the legal way there from the start.
struct Reached {
  Phase phase;
  std::vector<std::function<bool(SessionPhase&)>> path;
};

const std::vector<Reached>& HeldPhases() {
  static const auto ready = [](SessionPhase& p) { return p.CheckFinished(false); };
  static const auto complete = [](SessionPhase& p) { return p.CheckFinished(true); };
  static const auto start = [](SessionPhase& p) { return p.DownloadStarted(); };
  static const auto pause = [](SessionPhase& p) { return p.PauseRequested(); };
  static const auto refuse = [](SessionPhase& p) { return p.InstallerRefused(); };
  static const std::vector<Reached> phases = {
      {Phase::Checking, {}},
      {Phase::Ready, {ready}},
      {Phase::Downloading, {ready, start}},
      {Phase::Paused, {ready, start, pause}},
      {Phase::Complete, {complete}},
      {Phase::CheckAgain, {complete, refuse}},
  };
  return phases;
}

struct Transition {
  const char* name;
  std::function<bool(SessionPhase&)> move;
  // The phase after it, from each held phase; nothing: it may not come from there.
  std::vector<std::pair<Phase, Phase>> legal;
};

const std::vector<Transition>& Transitions() {
  static const std::vector<Transition> table = {
      {"FolderChosen", [](SessionPhase& p) { return p.FolderChosen(); },
       {{Phase::Checking, Phase::Checking}, {Phase::Ready, Phase::Ready}, {Phase::CheckAgain, Phase::Ready}}},
      {"CheckStarted", [](SessionPhase& p) { return p.CheckStarted(); },
       {{Phase::Checking, Phase::Checking}, {Phase::Ready, Phase::Checking}}},
      {"CheckBegunAgain", [](SessionPhase& p) { return p.CheckBegunAgain(); },
       {{Phase::CheckAgain, Phase::Checking}, {Phase::Downloading, Phase::Checking}}},
      {"CheckFinished with files to fetch", [](SessionPhase& p) { return p.CheckFinished(false); },
       {{Phase::Checking, Phase::Ready}}},
      {"CheckFinished with every file in place", [](SessionPhase& p) { return p.CheckFinished(true); },
       {{Phase::Checking, Phase::Complete}}},
      {"DownloadStarted", [](SessionPhase& p) { return p.DownloadStarted(); }, {{Phase::Ready, Phase::Downloading}}},
      {"PauseRequested", [](SessionPhase& p) { return p.PauseRequested(); },
       {{Phase::Downloading, Phase::Paused}}},
      {"Resumed", [](SessionPhase& p) { return p.Resumed(); }, {{Phase::Paused, Phase::Downloading}}},
      {"Parked", [](SessionPhase& p) { return p.Parked(); },
       {{Phase::Downloading, Phase::Paused}, {Phase::Paused, Phase::Paused}}},
      {"Completed", [](SessionPhase& p) { return p.Completed(); },
       {{Phase::Downloading, Phase::Complete}, {Phase::Paused, Phase::Complete}}},
      {"DownloadFailed", [](SessionPhase& p) { return p.DownloadFailed(); },
       {{Phase::Downloading, Phase::Ready}, {Phase::Paused, Phase::Ready}, {Phase::Complete, Phase::Complete}}},
      {"InstallerRefused", [](SessionPhase& p) { return p.InstallerRefused(); },
       {{Phase::Complete, Phase::CheckAgain}}},
  };
  return table;
}

std::optional<Phase> LegalTo(const Transition& t, Phase from) {
  for (const auto& [f, to] : t.legal) {
    if (f == from) return to;
  }
  return std::nullopt;
}

TEST(SessionPhaseTest, EveryTransitionFromEveryPhase) {
  for (const Transition& t : Transitions()) {
    for (const Reached& r : HeldPhases()) {
      SCOPED_TRACE(std::string(t.name) + " from " + cv::PhaseName(r.phase));
      cv::StopToken stop;
      SessionPhase phase(stop);
      for (const auto& step : r.path) ASSERT_TRUE(step(phase));
      ASSERT_EQ(phase.Get(), r.phase);
      if (const std::optional<Phase> to = LegalTo(t, r.phase)) {
        EXPECT_TRUE(t.move(phase));
        EXPECT_EQ(phase.Get(), *to);
        continue;
      }
      // A fault of the caller: fatal in a debug build; in a release build
      // refused, and the phase stays where it was.
      bool moved = true;
      EXPECT_DEBUG_DEATH(moved = t.move(phase), "phase transition");
#ifdef NDEBUG
      EXPECT_FALSE(moved);
      EXPECT_EQ(phase.Get(), r.phase);
#endif
    }
  }
}

TEST(SessionPhaseTest, WhatTheChecksCarry) {
  cv::StopToken stop;
  SessionPhase phase(stop);
  EXPECT_FALSE(phase.Checked());
  bool goOn = true;
  ASSERT_TRUE(phase.CheckFinished(false, &goOn));
  EXPECT_FALSE(goOn) << "the first check never goes on by itself";
  EXPECT_TRUE(phase.Checked());
  ASSERT_TRUE(phase.DownloadStarted());

  // Handed to a check begun again: its finish goes on with the download, once.
  ASSERT_TRUE(phase.CheckBegunAgain());
  EXPECT_FALSE(phase.Checked());
  EXPECT_TRUE(phase.CheckedAgain());
  ASSERT_TRUE(phase.CheckFinished(false, &goOn));
  EXPECT_TRUE(goOn);
  EXPECT_TRUE(phase.CheckedAgain());

  // A check of the player's making after it does not go on by itself, and
  // a folder chosen forgets that the latest check was begun again.
  ASSERT_TRUE(phase.CheckStarted());
  ASSERT_TRUE(phase.CheckFinished(false, &goOn));
  EXPECT_FALSE(goOn);
  EXPECT_TRUE(phase.CheckedAgain());
  ASSERT_TRUE(phase.FolderChosen());
  EXPECT_FALSE(phase.CheckedAgain());

  // A check begun again that ended without a result (a folder gone, too
  // little space) hands nothing on to the next check.
  ASSERT_TRUE(phase.DownloadStarted());
  ASSERT_TRUE(phase.CheckBegunAgain());
  ASSERT_TRUE(phase.CheckStarted());
  ASSERT_TRUE(phase.CheckFinished(true, &goOn));
  EXPECT_FALSE(goOn);
  EXPECT_TRUE(phase.EveryFileInPlace());
}

TEST(SessionPhaseTest, APauseReachesTheTransfersOnceTheWorkerMeasures) {
  cv::StopToken stop;
  SessionPhase phase(stop);
  ASSERT_TRUE(phase.CheckFinished(false));
  for (const bool measuring : {false, true, false}) {
    SCOPED_TRACE(measuring);
    ASSERT_TRUE(phase.DownloadStarted());
    EXPECT_FALSE(phase.Measuring()) << "a new worker has made no meter yet";
    if (measuring) phase.MeasuringBegins();
    bool reaches = !measuring;
    ASSERT_TRUE(phase.PauseRequested(&reaches));
    EXPECT_EQ(reaches, measuring);
    // The worker ends (and its mark with it) after a failure it could not tell otherwise.
    phase.MeasuringEnds();
    ASSERT_TRUE(phase.DownloadFailed());
  }
}

TEST(SessionPhaseTest, EndingHoldsForGoodAndKeepsWhatIsInPlace) {
  for (const Reached& r : HeldPhases()) {
    SCOPED_TRACE(cv::PhaseName(r.phase));
    cv::StopToken stop;
    SessionPhase phase(stop);
    for (const auto& step : r.path) ASSERT_TRUE(step(phase));
    stop.Request();
    EXPECT_EQ(phase.Get(), Phase::Ending);
    EXPECT_EQ(phase.EveryFileInPlace(), r.phase == Phase::Complete) << "what the exit report tells";
    // Workers still finishing a step: refused without a fault.
    for (const Transition& t : Transitions()) EXPECT_FALSE(t.move(phase)) << t.name;
    EXPECT_EQ(phase.Get(), Phase::Ending);
  }
}

// Readers on other threads see the phase before a transition or after it,
// never anything else (and, under ThreadSanitizer, without a race).
TEST(SessionPhaseTest, ReadersOnOtherThreadsSeeOnlyWholePhases) {
  cv::StopToken stop;
  SessionPhase phase(stop);
  ASSERT_TRUE(phase.CheckFinished(false));
  ASSERT_TRUE(phase.DownloadStarted());
  std::atomic<bool> done{false};
  std::atomic<int> strange{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const Phase p = phase.Get();
        if (p != Phase::Downloading && p != Phase::Paused) strange.fetch_add(1);
        if (!phase.Checked() || phase.EveryFileInPlace()) strange.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(phase.PauseRequested());
    ASSERT_TRUE(phase.Resumed());
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(strange.load(), 0);
}

}  // namespace
}  // namespace cvtest
