// A call into the caller's buffer allocates nothing once the session is warm,
// on the prepared and on the streamed path, and no call, nor a session opened
// and closed, leaves anything behind in the stack or the device's observer.
// Every allocation of the process is counted, so the device's side is kept out
// of the count where a test can: the platform answers each hand-over itself,
// the emulator keeps no history, and no event sink is installed.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "host_session_fixture.hpp"
#include "zor/base/testing/allocation_count.hpp"
#include "zor/driver/testing/instant_hand_over_platform.hpp"

namespace zor::driver {
namespace {

using testing::Bytes;
using testing::call;
using testing::counting;
using testing::slice;

// Prepared: two phases and a gap in the output image. Streamed: two input
// batches, an output batch captured between the phases and one after them.
package::HostExchange both_paths() {
  const auto prepared = call("gap", 5, 2, {slice(0, 8, 0, 4)}, {slice(0, 100, 2, 4), slice(0, 200, 9, 3)});
  auto streamed =
      call("stream", 11, 7, {slice(0, 16, 0, 8), slice(0, 24, 8, 8), slice(0, 32, 16, 8), slice(0, 40, 24, 8)},
           {slice(0, 16, 0, 8), slice(0, 24, 8, 8), slice(0, 16, 16, 8)});
  streamed.input_batch_ends = {2, 4};
  streamed.output_batch_ends = {1, 3};
  return testing::one_page({prepared, streamed});
}

TEST(HostSessionAllocation, ACallIntoTheCallersBufferAllocatesNothingOnceWarm) {
  const auto exchange = both_paths();

  emulator::Emulator emulator;
  testing::InstantHandOverPlatform platform(emulator);
  emulator.application().configure(exchange);
  emulator.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
  emulator.device().run();
  auto device = Device::open(emulator.node_path(), platform);
  ASSERT_TRUE(device) << device.error().debug();
  auto session = HostSession::create(**device, exchange);
  ASSERT_TRUE(session) << session.error().debug();
  ASSERT_TRUE(session->start());
  platform.answer_hand_overs(true);

  for (const package::HostCall& c : exchange.calls) {
    SCOPED_TRACE(c.name);
    const Bytes input = counting(testing::image_end(c.inputs), 0x30);
    auto returned = session->invoke(c.name, input);
    ASSERT_TRUE(returned) << returned.error().debug();
    Bytes output(returned->size(), 0xEE);
    ASSERT_TRUE(session->invoke_into(c.name, input, output));

    const std::size_t before = allocation_count::made();
    bool ran = true;
    for (int i = 0; i < 3; ++i) ran = session->invoke_into(c.name, input, output).has_value() && ran;
    const std::size_t allocated = allocation_count::made() - before;
    EXPECT_TRUE(ran);
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(output, *returned);
  }
  EXPECT_TRUE(emulator.violations().empty());
}

// Counts the steps it hears and keeps nothing else, as a progress observer does.
class CountingObserver final : public StepObserver {
 public:
  void on_step(const Step&) override { ++steps; }
  std::size_t steps = 0;
};

// A long run holds no more after a thousand calls than after the first: each
// call's result, steps and records are gone once it returns, on both paths,
// through invoke (which allocates the result) with an observer listening.
TEST(HostSessionAllocation, ManyCallsLeaveNothingBehind) {
  const auto exchange = both_paths();

  emulator::Emulator emulator;
  // The device keeps no history here, so that only the host's side is counted.
  emulator.set_history_limits({.accesses = 0, .records = 0, .notes = 0, .violations = 0});
  testing::InstantHandOverPlatform platform(emulator);
  emulator.application().configure(exchange);
  emulator.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
  emulator.device().run();
  CountingObserver observer;
  auto device = Device::open(emulator.node_path(), platform, &observer);
  ASSERT_TRUE(device) << device.error().debug();
  auto session = HostSession::create(**device, exchange);
  ASSERT_TRUE(session) << session.error().debug();
  ASSERT_TRUE(session->start());
  platform.answer_hand_overs(true);

  std::vector<Bytes> inputs;
  for (const package::HostCall& c : exchange.calls) inputs.push_back(counting(testing::image_end(c.inputs), 0x30));
  auto run = [&](int calls) {
    bool ran = true;
    for (int i = 0; i < calls; ++i) {
      for (std::size_t k = 0; k < exchange.calls.size(); ++k) {
        ran = session->invoke(exchange.calls[k].name, inputs[k]).has_value() && ran;
      }
    }
    return ran;
  };
  ASSERT_TRUE(run(2));
  const std::ptrdiff_t warm = allocation_count::live();
  const std::size_t steps_before = observer.steps;
  EXPECT_TRUE(run(1000));
  EXPECT_EQ(allocation_count::live() - warm, 0);
  EXPECT_GT(observer.steps, steps_before + 2000);
  EXPECT_EQ(emulator.device().violations_dropped(), 0u);
}

// Sessions opened, started, called and closed one after another hold nothing
// once each has ended: its pages, its claim, its copy of the host exchange and
// whatever the device did for it are all given back. Here the device answers
// every hand-over itself (with no history kept), so its side is counted too.
TEST(HostSessionAllocation, SessionsOpenedAndClosedLeaveNothingBehind) {
  const auto exchange = both_paths();

  emulator::Emulator emulator;
  emulator.set_history_limits({.accesses = 0, .records = 0, .notes = 0, .violations = 0});
  emulator.application().configure(exchange);
  emulator.device().set_stage(emulator::EmulatedDevice::Stage::ApplicationRunning);
  emulator.device().run();
  CountingObserver observer;
  auto device = Device::open(emulator.node_path(), emulator, &observer);
  ASSERT_TRUE(device) << device.error().debug();

  std::vector<Bytes> inputs;
  for (const package::HostCall& c : exchange.calls) inputs.push_back(counting(testing::image_end(c.inputs), 0x30));
  auto sessions = [&](int count) {
    bool ran = true;
    for (int i = 0; i < count; ++i) {
      auto session = HostSession::create(**device, exchange);
      ran = session && session->start() && ran;
      if (!session) continue;
      for (std::size_t k = 0; k < exchange.calls.size(); ++k) {
        ran = session->invoke(exchange.calls[k].name, inputs[k]).has_value() && ran;
      }
    }
    return ran;
  };
  ASSERT_TRUE(sessions(2));
  const std::ptrdiff_t warm = allocation_count::live();
  const std::ptrdiff_t warm_bytes = allocation_count::live_bytes();
  const std::size_t steps_before = observer.steps;
  EXPECT_TRUE(sessions(200));
  EXPECT_EQ(allocation_count::live() - warm, 0);
  EXPECT_EQ(allocation_count::live_bytes() - warm_bytes, 0);
  EXPECT_GT(observer.steps, steps_before + 400);
  EXPECT_EQ(emulator.device().violations_dropped(), 0u);
}

}  // namespace
}  // namespace zor::driver
