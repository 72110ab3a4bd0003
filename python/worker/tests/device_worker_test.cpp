// The device thread's hand-off: jobs from several threads run one at a time in
// their order, what a job wrote is seen by its submitter, a waiter that went
// to sleep and a worker that went to sleep are both woken, waits time out, the
// thread takes no signals, and its end runs what is still queued. Run under
// ThreadSanitizer too (cmake/ZorThreadedTests.cmake).

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "device_worker.hpp"

namespace zor::python {
namespace {

using namespace std::chrono_literals;

// Long enough for both sides of a hand-off to stop spinning and sleep.
constexpr auto PAST_THE_SPIN = 20ms;

TEST(DeviceWorker, JobsFromSeveralThreadsRunOneAtATimeAndTheirResultsReachTheirSubmitters) {
  constexpr int THREADS = 4;
  constexpr int JOBS = 2000;
  DeviceWorker worker;
  // The worker's alone: no lock, so that two jobs at once would be a race.
  std::uint64_t total = 0;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < THREADS; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < JOBS; ++i) {
        std::uint64_t seen = 0;  // written on the worker, read here after the wait
        worker.run([&] {
          total += 1;
          seen = static_cast<std::uint64_t>(t) * JOBS + static_cast<std::uint64_t>(i);
        });
        if (seen != static_cast<std::uint64_t>(t) * JOBS + static_cast<std::uint64_t>(i)) ++wrong;
        // Now and then the worker runs dry and sleeps before the next job.
        if (i % 500 == 0) std::this_thread::sleep_for(PAST_THE_SPIN);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  std::uint64_t counted = 0;
  worker.run([&] { counted = total; });
  EXPECT_EQ(counted, std::uint64_t{THREADS} * JOBS);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DeviceWorker, JobsRunInTheOrderSubmitted) {
  DeviceWorker worker;
  std::atomic<bool> release{false};
  std::vector<int> order;  // the worker's alone until the last job is done
  const auto hold = [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  const auto first = [&] { order.push_back(1); };
  const auto second = [&] { order.push_back(2); };
  const auto third = [&] { order.push_back(3); };
  DeviceWorker::Job held(hold);
  DeviceWorker::Job one(first);
  DeviceWorker::Job two(second);
  DeviceWorker::Job three(third);
  worker.submit(held);
  worker.submit(one);
  worker.submit(two);
  worker.submit(three);
  release = true;
  worker.wait(three);
  EXPECT_TRUE(held.done() && one.done() && two.done());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DeviceWorker, AWaitTimesOutWhileTheJobRunsAndASleepingWaiterIsWokenWhenItEnds) {
  DeviceWorker worker;
  std::atomic<bool> release{false};
  const auto hold = [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  DeviceWorker::Job job(hold);
  worker.submit(job);
  EXPECT_FALSE(worker.wait_for(job, PAST_THE_SPIN));
  std::thread releaser([&] {
    std::this_thread::sleep_for(PAST_THE_SPIN);
    release = true;
  });
  const auto begin = std::chrono::steady_clock::now();
  // Asleep past the spin when the job ends: the end must wake it, not the time-out.
  EXPECT_TRUE(worker.wait_for(job, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  releaser.join();
}

TEST(DeviceWorker, ASleepingWorkerWakesForTheNextJob) {
  DeviceWorker worker;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(PAST_THE_SPIN);
    bool ran = false;
    const auto task = [&] { ran = true; };
    DeviceWorker::Job job(task);
    const auto begin = std::chrono::steady_clock::now();
    worker.submit(job);
    // Woken by the submission, not by the waiter's time-out.
    EXPECT_TRUE(worker.wait_for(job, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(ran);
  }
}

TEST(DeviceWorker, TheThreadTakesNoSignalsAndLeavesItsCreatorsMaskAlone) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  DeviceWorker worker;
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
  bool interrupt_blocked = false;
  bool terminate_blocked = false;
  worker.run([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    interrupt_blocked = sigismember(&mask, SIGINT) == 1;
    terminate_blocked = sigismember(&mask, SIGTERM) == 1;
  });
  EXPECT_TRUE(interrupt_blocked);
  EXPECT_TRUE(terminate_blocked);
}

TEST(DeviceWorker, ItsEndRunsWhatIsStillQueued) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  const auto hold = [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  const auto count = [&] { ++ran; };
  DeviceWorker::Job held(hold);
  DeviceWorker::Job one(count);
  DeviceWorker::Job two(count);
  {
    std::optional<DeviceWorker> worker(std::in_place);
    worker->submit(held);
    worker->submit(one);
    worker->submit(two);
    std::thread releaser([&] {
      std::this_thread::sleep_for(PAST_THE_SPIN);
      release = true;
    });
    worker.reset();
    releaser.join();
  }
  EXPECT_TRUE(held.done() && one.done() && two.done());
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace zor::python
