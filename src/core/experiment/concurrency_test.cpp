// A run on its own thread while other threads poll it: a second Run, Wait, Status, Progress.
// Run under ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "core/experiment/testutil_test.h"

namespace fen::experiment {
namespace {

TEST(ExperimentConcurrency, PollersDuringAHeldRun) {
  testutil::TempDir dir;
  auto exp = Experiment::New(testutil::Options(testutil::Compile(testutil::kTwoStates), dir.path()));
  ASSERT_TRUE(exp) << exp.error().Message();
  Experiment& e = **exp;
  std::latch entered(1);
  std::latch release(1);
  e.SetRunGate([&] {
    entered.count_down();
    release.wait();
  });
  ASSERT_TRUE(e.Run({}, 5));
  entered.wait();
  EXPECT_EQ(e.Status(), "running");
  {
    fen::Status second = e.Run({}, 5);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().SameAs(ErrRunInProgress()));
  }
  std::atomic<int> progressSeen{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&, i] {
      if (i == 0) {
        // Before the engine takes the store lock or after it released it, never in between.
        auto [turn, counts] = e.Progress();
        EXPECT_TRUE(turn == 0 || turn == 5) << turn;
        progressSeen++;
      } else if (i == 1) {
        EXPECT_TRUE(e.Wait({}));
        EXPECT_EQ(e.Status(), "ready");
      } else {
        for (int k = 0; k < 100; ++k) {
          const std::string st = e.Status();
          EXPECT_TRUE(st == "running" || st == "ready") << st;
          (void)e.Err();
          (void)e.RunResult();
          (void)e.Done();
        }
      }
    });
  }
  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  canceller.join();
  EXPECT_FALSE(e.Wait(stop.get_token()));  // the run is held: the context ends first
  release.count_down();
  for (auto& t : pollers) t.join();
  EXPECT_TRUE(e.Wait({}));
  EXPECT_EQ(progressSeen.load(), 1);
  EXPECT_EQ(e.Status(), "ready");
  EXPECT_EQ(e.RunResult().first, 5);
  // A second run after the first ended is accepted.
  e.SetRunGate(nullptr);
  ASSERT_TRUE(e.Run({}, 2));
  EXPECT_TRUE(e.Wait({}));
  EXPECT_EQ(e.Turn(), 7);
}

TEST(ExperimentConcurrency, DestroyingWaitsForTheRun) {
  testutil::TempDir dir;
  auto exp = Experiment::New(testutil::Options(testutil::Compile(testutil::kTwoStates), dir.path()));
  ASSERT_TRUE(exp);
  std::atomic<bool> finished{false};
  (*exp)->SetRunGate([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  ASSERT_TRUE((*exp)->Run({}, 3));
  exp->reset();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace fen::experiment
