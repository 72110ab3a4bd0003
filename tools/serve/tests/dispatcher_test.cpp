// The queue in front of the devices: first idle device, arrival order, the
// queue's bound, deadlines, taking a request back, devices that fail, and
// stopping; each with devices a test holds, and many clients at once.

#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_device.hpp"

namespace zor::serve {
namespace {

using namespace std::chrono_literals;

// Every answer, in the order the completions ran: "tag device" or "tag Kind(message)".
class Answers {
 public:
  // The lambda keeps a pointer to this object, so each accepted request must be answered or
  // cancelled before the Answers goes out of scope. The tests declare it after the Rig, so it is
  // destroyed first.
  Completion completion(std::string tag) {
    return [this, tag = std::move(tag)](Result<std::string_view> device) {
      std::lock_guard lock(mutex_);
      // A Result that holds no device name is recorded through debug(), which gives both kind and
      // message, as in: a Internal("...").
      lines_.push_back(device ? tag + " " + std::string(*device) : tag + " " + device.error().debug());
      changed_.notify_all();
    };
  }
  // Waits until `count` answers came, and returns them all.
  std::vector<std::string> wait(std::size_t count) {
    // There is no time limit here: an answer that does not come hangs the test instead of failing
    // it. The result can hold more than `count` lines, so a test that compares the whole vector
    // must first make sure, usually by holding the devices, that no further answer can arrive.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lines_.size() >= count; });
    return lines_;
  }
  // Takes the lines without waiting, for use after drain() or close(), when a surplus or missing
  // answer would show.
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A request's images, which outlive its answer.
struct Images {
  std::array<std::uint8_t, 4> input{1, 2, 3, 4};
  // Starts as zeros, so a device that wrote nothing is told apart from one that answered: input 1
  // must become 1 ^ 0x5A = 0x5B.
  std::array<std::uint8_t, 4> output{};
};

// Devices zor0, zor1, ... over the given controls.
class Rig {
 public:
  // `prepare` sets the devices' controls up before their workers start.
  explicit Rig(std::size_t devices, std::size_t max_queue = 16, bool hold = true,
               const std::function<void(std::vector<FakeControls>&)>& prepare = {})
      : controls_(devices) {
    // Runs while no worker exists yet, which is why the controls can be changed here without
    // taking their mutex.
    if (prepare) prepare(controls_);
    std::vector<std::unique_ptr<ServingDevice>> made;
    for (std::size_t index = 0; index < devices; ++index) {
      // Set after `prepare`, so a hold_calls chosen there is overwritten; the constructor's `hold`
      // decides for all devices.
      controls_[index].hold_calls = hold;
      made.push_back(std::make_unique<FakeDevice>("zor" + std::to_string(index), controls_[index]));
    }
    // Returns without waiting for the devices to start, so a test calls wait_started() before it
    // counts on a submit being accepted.
    dispatcher_.emplace(std::move(made), Dispatcher::Options{max_queue});
  }
  ~Rig() {
    // Held calls have to be let go first: closing waits for a running call, so destroying the
    // dispatcher with a call still held would block forever.
    for (FakeControls& controls : controls_) controls.release_all();
    dispatcher_.reset();
  }
  Dispatcher& dispatcher() { return *dispatcher_; }
  FakeControls& device(std::size_t index) { return controls_[index]; }

  Result<Ticket> submit(Answers& answers, std::string tag, std::optional<Clock::time_point> deadline = std::nullopt) {
    // Each request gets its own heap block, so the spans handed to the dispatcher stay valid when
    // images_ grows and moves its pointers.
    images_.push_back(std::make_unique<Images>());
    Images& images = *images_.back();
    return dispatcher_->submit({"graph", images.input, images.output, deadline, answers.completion(std::move(tag))});
  }
  // The index counts submit() calls from 0, refused ones included, because the images are added
  // before the dispatcher decides.
  const Images& images(std::size_t index) const { return *images_[index]; }

 private:
  // Sized once and not resized afterwards: the devices hold references to these elements, and a
  // mutex cannot be moved. It is declared before dispatcher_, so it outlives the workers that use
  // it.
  std::vector<FakeControls> controls_;
  std::vector<std::unique_ptr<Images>> images_;
  std::optional<Dispatcher> dispatcher_;
};

TEST(Dispatcher, GivesEachRequestToTheFirstIdleDeviceThenServesTheQueueInArrivalOrder) {
  Rig rig(2);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  EXPECT_TRUE(rig.dispatcher().ready());
  Answers answers;
  ASSERT_TRUE(rig.submit(answers, "r0"));
  // Waiting until zor0 has begun r0 pins the assignment: r1 can then go only to zor1, and r2 to r4
  // have to queue.
  rig.device(0).wait_entered(1);
  ASSERT_TRUE(rig.submit(answers, "r1"));
  rig.device(1).wait_entered(1);
  for (const char* tag : {"r2", "r3", "r4"}) ASSERT_TRUE(rig.submit(answers, tag));

  // The device that finishes first takes the oldest waiting request.
  rig.device(1).release();
  // zor1's second call is r2. Seeing it begin before zor0 is released makes sure that zor0 finds
  // r3, not r2, at the head of the queue.
  rig.device(1).wait_entered(2);
  EXPECT_EQ(answers.wait(1), std::vector<std::string>{"r1 zor1"});
  rig.device(0).release();
  rig.device(0).wait_entered(2);
  EXPECT_EQ(answers.wait(2), (std::vector<std::string>{"r1 zor1", "r0 zor0"}));
  rig.device(0).release();
  // zor0's third call is r4, which empties the queue; r2 is still held on zor1 and therefore ends
  // after r3.
  rig.device(0).wait_entered(3);
  EXPECT_EQ(answers.wait(3), (std::vector<std::string>{"r1 zor1", "r0 zor0", "r3 zor0"}));
  rig.device(1).release();
  EXPECT_EQ(answers.wait(4).back(), "r2 zor1");
  rig.device(0).release();
  EXPECT_EQ(answers.wait(5).back(), "r4 zor0");
  // Image 0 belongs to r0 and image 4 to r4, so this also shows that each answer landed in the
  // buffer of its own request.
  for (std::size_t index = 0; index < 5; ++index) {
    EXPECT_EQ(rig.images(index).output, (std::array<std::uint8_t, 4>{1 ^ 0x5A, 2 ^ 0x5A, 3 ^ 0x5A, 4 ^ 0x5A}));
  }
}

TEST(Dispatcher, RefusesAtOnceBeyondTheQueuesBound) {
  // One device and room for two waiting requests.
  Rig rig(1, 2);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  ASSERT_TRUE(rig.submit(answers, "running"));
  // The first request must be on the device before the queue is filled, so that exactly the two
  // later ones wait.
  rig.device(0).wait_entered(1);
  ASSERT_TRUE(rig.submit(answers, "waiting 1"));
  ASSERT_TRUE(rig.submit(answers, "waiting 2"));
  const auto refused = rig.submit(answers, "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), R"(Unavailable("the queue is full: 2 requests already wait for 1 busy devices"))");
  // Three releases cover the running call and the two queued ones; the refused request uses none.
  rig.device(0).release(3);
  // Exactly three lines: a refusal comes back from submit() alone, and the completion of the
  // refused request is not run.
  EXPECT_EQ(answers.wait(3), (std::vector<std::string>{"running zor0", "waiting 1 zor0", "waiting 2 zor0"}));
  // Once the queue has room again, it takes requests again.
  ASSERT_TRUE(rig.submit(answers, "later"));
  rig.device(0).release();
  EXPECT_EQ(answers.wait(4).back(), "later zor0");
}

TEST(Dispatcher, ADeadlineEndsTheWaitInTheQueueButNeverACallADeviceTook) {
  Rig rig(1);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  // This deadline lies before that of "late", so once "late" has been answered it has passed as
  // well, with the call still held on the device.
  ASSERT_TRUE(rig.submit(answers, "taken", Clock::now() + 1ms));
  rig.device(0).wait_entered(1);
  ASSERT_TRUE(rig.submit(answers, "late", Clock::now() + 20ms));
  // Without a deadline it stays queued behind "late" and must survive the removal of the entry
  // ahead of it.
  ASSERT_TRUE(rig.submit(answers, "patient"));
  // Answered while the device still holds the first call.
  EXPECT_EQ(
      answers.wait(1),
      std::vector<std::string>{
          R"(late DeadlineExceeded("the request's deadline passed while it waited for a device: every device was busy"))"});
  // Two releases are enough, because "late" left the queue without reaching the device.
  rig.device(0).release(2);
  EXPECT_EQ(answers.wait(3)[1], "taken zor0");
  EXPECT_EQ(answers.wait(3)[2], "patient zor0");
}

TEST(Dispatcher, TakesBackARequestOnlyWhileItWaits) {
  Rig rig(1);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  const auto running = rig.submit(answers, "running");
  ASSERT_TRUE(running);
  rig.device(0).wait_entered(1);
  const auto waiting = rig.submit(answers, "waiting");
  ASSERT_TRUE(waiting);
  // The ticket is still known to the test, but its call has begun, so nothing is taken back and
  // the answer will come as usual.
  EXPECT_FALSE(rig.dispatcher().cancel(*running));
  EXPECT_TRUE(rig.dispatcher().cancel(*waiting));
  // A ticket works once: the first cancel removed the request, so the second finds nothing to take
  // back.
  EXPECT_FALSE(rig.dispatcher().cancel(*waiting));
  ASSERT_TRUE(rig.submit(answers, "next"));
  rig.device(0).release(2);
  EXPECT_EQ(answers.wait(2), (std::vector<std::string>{"running zor0", "next zor0"}));
  // Once the drain succeeds nothing is queued or running, so the count below proves that the
  // cancelled request got no answer at all, not merely a late one.
  EXPECT_TRUE(rig.dispatcher().drain(Clock::now() + 10s));
  EXPECT_EQ(answers.now().size(), 2U);
}

TEST(Dispatcher, ADeviceThatFailsACallIsOutAndWithNoneLeftNothingIsTaken) {
  Rig rig(2, 16, true, [](std::vector<FakeControls>& controls) {
    // Calls are counted per device from 0: zor0 fails its first call, zor1 its second.
    controls[0].fail_call = 0;
    controls[1].fail_call = 1;
  });
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  ASSERT_TRUE(rig.submit(answers, "a"));
  // No wait_entered is needed before this: a release is counted, so the call passes even if it
  // begins later.
  rig.device(0).release();
  EXPECT_EQ(answers.wait(1),
            std::vector<std::string>{R"(a Internal("device zor0 failed the call: time-out waiting for the device"))"});
  // zor0 is out: zor1 takes everything, and readiness holds while it is left.
  EXPECT_TRUE(rig.dispatcher().drain(Clock::now() + 10s));
  EXPECT_EQ(rig.dispatcher().devices_left(), 1U);
  EXPECT_TRUE(rig.dispatcher().ready());
  ASSERT_TRUE(rig.submit(answers, "b"));
  // b is call 0 of zor1 and succeeds. It must be running before c and d are submitted, so that
  // both wait in the queue.
  rig.device(1).wait_entered(1);
  ASSERT_TRUE(rig.submit(answers, "c"));
  ASSERT_TRUE(rig.submit(answers, "d"));
  rig.device(1).release();
  EXPECT_EQ(answers.wait(2)[1], "b zor1");
  // Lets go call 1 of zor1, which is c and the one set to fail. With zor0 already out, d has no
  // device left.
  rig.device(1).release();
  // zor1 fails c, and what still waits can never be taken.
  const auto lines = answers.wait(4);
  EXPECT_EQ(lines[2], R"(c Internal("device zor1 failed the call: time-out waiting for the device"))");
  EXPECT_EQ(lines[3], R"(d Unavailable("no device is left to serve: every device failed"))");
  EXPECT_EQ(rig.dispatcher().devices_left(), 0U);
  EXPECT_FALSE(rig.dispatcher().ready());
  // A new request gets the same message as d, but as the return value of submit(), not through its
  // completion.
  const auto refused = rig.submit(answers, "e");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no device is left to serve: every device failed");
  // Still the single call for a: b, c and d were not offered to zor0 after it failed.
  EXPECT_EQ(rig.device(0).entered, 1U);
}

TEST(Dispatcher, IsReadyOnlyOnceEveryDeviceStartedAndNamesTheOneThatFailed) {
  Rig rig(2, 16, true, [](std::vector<FakeControls>& controls) {
    // Both settings matter: the hold keeps zor1 unstarted for the early checks, and the error is
    // returned only once the hold is lifted.
    controls[1].hold_start = true;
    controls[1].start_error = "load: the device did not answer";
  });
  Answers answers;
  // zor0 may or may not have started yet; zor1 has not.
  EXPECT_FALSE(rig.dispatcher().ready());
  EXPECT_FALSE(rig.dispatcher().started());
  const auto early = rig.submit(answers, "early");
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is<ServeError::Unavailable>());
  EXPECT_TRUE(early.error().message().starts_with("the server is not ready: ")) << early.error().message();
  {
    // Lifts the start hold alone, leaving hold_calls as it is. The change is made under the mutex
    // and then notified, since the worker sleeps on this condition variable until hold_start is
    // false.
    std::lock_guard lock(rig.device(1).mutex);
    rig.device(1).hold_start = false;
    rig.device(1).changed.notify_all();
  }
  const auto started = rig.dispatcher().wait_started();
  // started() means that the starts have ended, not that they succeeded; the failure shows in
  // wait_started() and ready().
  EXPECT_TRUE(rig.dispatcher().started());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "zor1: load: the device did not answer");
  EXPECT_FALSE(rig.dispatcher().ready());
  // zor0 did start, yet one failed start is enough to keep requests out.
  EXPECT_FALSE(rig.submit(answers, "late"));
  rig.dispatcher().close();
  EXPECT_TRUE(rig.device(0).closed);
  // The device whose start failed is closed too.
  EXPECT_TRUE(rig.device(1).closed);
}

TEST(Dispatcher, StopsTakingRequestsButServesWhatItHasThenClosesEveryDevice) {
  Rig rig(1);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  ASSERT_TRUE(rig.submit(answers, "r0"));
  rig.device(0).wait_entered(1);
  ASSERT_TRUE(rig.submit(answers, "r1"));
  rig.dispatcher().stop_accepting();
  EXPECT_FALSE(rig.dispatcher().ready());
  const auto refused = rig.submit(answers, "r2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), R"(Unavailable("the server is shutting down"))");
  // Running out of time only ends the wait: r0 and r1 are kept, and both are served below.
  EXPECT_FALSE(rig.dispatcher().drain(Clock::now() + 5ms));
  rig.device(0).release(2);
  EXPECT_TRUE(rig.dispatcher().drain(Clock::now() + 10s));
  EXPECT_EQ(answers.wait(2), (std::vector<std::string>{"r0 zor0", "r1 zor0"}));
  rig.dispatcher().close();
  EXPECT_TRUE(rig.device(0).closed);
}

TEST(Dispatcher, ClosingRefusesWhatWaitsAndLetsTheRunningCallEnd) {
  Rig rig(1);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  ASSERT_TRUE(rig.submit(answers, "running"));
  rig.device(0).wait_entered(1);
  ASSERT_TRUE(rig.submit(answers, "waiting"));
  // On its own thread, because close() does not return while the device holds "running" and the
  // release has to come from this thread.
  auto closed = std::async(std::launch::async, [&] { rig.dispatcher().close(); });
  // The queued request is refused while close() is still blocked, so its answer comes before that
  // of the running call.
  EXPECT_EQ(answers.wait(1), std::vector<std::string>{R"(waiting Unavailable("the server is shutting down"))"});
  EXPECT_EQ(closed.wait_for(20ms), std::future_status::timeout) << "close waits for the running call";
  rig.device(0).release();
  closed.get();
  // now() suffices: close() returned only after the running call had ended and been answered.
  EXPECT_EQ(answers.now().back(), "running zor0");
  EXPECT_TRUE(rig.device(0).closed);
}

TEST(Dispatcher, AnInterruptEndsTheRunningCallsAtTheirNextWait) {
  Rig rig(2);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  Answers answers;
  ASSERT_TRUE(rig.submit(answers, "a"));
  ASSERT_TRUE(rig.submit(answers, "b"));
  // Both calls must be inside their devices, since the test is about calls that are interrupted
  // while they wait.
  rig.device(0).wait_entered(1);
  rig.device(1).wait_entered(1);
  rig.dispatcher().stop_accepting();
  // Nothing is released in this test, so the stop alone can end the two calls.
  rig.dispatcher().interrupt();
  const auto lines = answers.wait(2);
  // The two workers may answer in either order, so each line is matched by its parts and not by
  // tag or device number.
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("Internal(\"device zor"), std::string::npos) << line;
    EXPECT_NE(line.find("failed the call: stopped while waiting for the device"), std::string::npos) << line;
  }
  rig.dispatcher().close();
}

TEST(Dispatcher, AnswersEveryRequestOfManyClientsOnManyThreadsWithItsOwnOutput) {
  // Calls run unheld. Each client has at most one request open, so no more than 8 are in the
  // dispatcher at once, well below the bound of 1000.
  Rig rig(2, 1000, false);
  ASSERT_TRUE(rig.dispatcher().wait_started());
  constexpr std::size_t CLIENTS = 8;
  constexpr std::size_t REQUESTS = 50;
  // Each client thread writes only its own row, so neither array needs a lock.
  std::vector<std::string> failures[CLIENTS];
  std::size_t served[CLIENTS][2] = {};
  {
    // The jthreads join at the end of this block, before the rows are read below.
    std::vector<std::jthread> clients;
    for (std::size_t client = 0; client < CLIENTS; ++client) {
      clients.emplace_back([&, client] {
        for (std::size_t request = 0; request < REQUESTS; ++request) {
          // Client and request number make the input unique, so an output swapped with another
          // request would fail the xor check.
          std::array<std::uint8_t, 4> input{static_cast<std::uint8_t>(client), static_cast<std::uint8_t>(request), 7,
                                            9};
          std::array<std::uint8_t, 4> output{};
          std::promise<std::string> answered;
          auto done = answered.get_future();
          const auto submitted =
              rig.dispatcher().submit({"graph", input, output, std::nullopt, [&](Result<std::string_view> device) {
                                         answered.set_value(device ? std::string(*device) : device.error().debug());
                                       }});
          if (!submitted) {
            failures[client].push_back(submitted.error().debug());
            continue;
          }
          // Holds this iteration, whose locals the request refers to, until the answer is in; only
          // then may the output be read.
          const std::string device = done.get();
          if (device == "zor0" || device == "zor1") {
            // The comparison is the column: false counts for zor0 in 0, true for zor1 in 1.
            ++served[client][device == "zor1"];
          } else {
            failures[client].push_back(device);
          }
          for (std::size_t at = 0; at < 4; ++at) {
            if (output[at] != (input[at] ^ 0x5A)) failures[client].push_back("wrong output");
          }
        }
      });
    }
  }
  std::size_t total = 0;
  for (std::size_t client = 0; client < CLIENTS; ++client) {
    EXPECT_EQ(failures[client], std::vector<std::string>{}) << client;
    total += served[client][0] + served[client][1];
  }
  // 8 × 50 = 400 answers with a device name, however the two devices shared them.
  EXPECT_EQ(total, CLIENTS * REQUESTS);
  EXPECT_TRUE(rig.dispatcher().drain(Clock::now() + 10s));
}

}  // namespace
}  // namespace zor::serve
