// Device work that signals stop: the first SIGINT or SIGTERM asks the work to
// stop and is returned once it has; a second one ends the process at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "../src/stop_on_signals.hpp"

namespace zor::tools {
namespace {

TEST(StopOnSignals, TheFirstSignalAsksTheWorkToStopAndIsReturnedWhenItHas) {
  for (const int sent : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sent);
    std::atomic<bool> stop{false};
    bool finished = false;
    int asked = 0;
    const int taken = run_stopping_on_signals(
        [&] {
          ::kill(::getpid(), sent);  // as Ctrl-C would, to the whole process
          // Bounded, so that a signal that never reaches on_signal fails the test instead of hanging it.
          for (int waited = 0; waited < 5000 && !stop; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          finished = stop;
        },
        [&](int signal) {
          asked = signal;
          stop = true;
        });
    EXPECT_EQ(taken, sent);
    EXPECT_EQ(asked, sent);
    EXPECT_TRUE(finished);
  }
  // Work that ends on its own takes no signal.
  EXPECT_EQ(run_stopping_on_signals([] {}, [](int) { FAIL(); }), 0);
}

TEST(StopOnSignalsDeathTest, ASecondSignalEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_stopping_on_signals(
            [] {
              ::kill(::getpid(), SIGINT);
              for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never winds down
            },
            [](int) { ::kill(::getpid(), SIGINT); });
      },
      ::testing::ExitedWithCode(130), "");
}

// What must not be left half-written is saved before the process ends at
// once; a first signal alone never calls it.
TEST(StopOnSignalsDeathTest, ASecondSignalSavesWhatItCanBeforeItEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        run_stopping_on_signals(
            [] {
              ::kill(::getpid(), SIGTERM);
              for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            },
            [](int) { ::kill(::getpid(), SIGTERM); }, [] { std::fputs("saved before quitting\n", stderr); });
      },
      ::testing::ExitedWithCode(143), "saved before quitting");

  bool saved = false;
  EXPECT_EQ(run_stopping_on_signals([] { ::kill(::getpid(), SIGINT); }, [](int) {}, [&] { saved = true; }), SIGINT);
  EXPECT_FALSE(saved);
}

}  // namespace
}  // namespace zor::tools
