// A call into the caller's buffer allocates nothing once the session is warm,
// on the prepared and on the streamed path. Every allocation of the process is
// counted, so the device's side is kept out of the count: the platform answers
// each hand-over itself, and no event sink is installed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "host_session_fixture.hpp"
#include "zor/driver/testing/instant_hand_over_platform.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace zor::driver {
namespace {

using testing::Bytes;
using testing::call;
using testing::counting;
using testing::slice;

TEST(HostSessionAllocation, ACallIntoTheCallersBufferAllocatesNothingOnceWarm) {
  // Prepared: two phases and a gap in the output image. Streamed: two input
  // batches, an output batch captured between the phases and one after them.
  const auto prepared = call("gap", 5, 2, {slice(0, 8, 0, 4)}, {slice(0, 100, 2, 4), slice(0, 200, 9, 3)});
  auto streamed =
      call("stream", 11, 7, {slice(0, 16, 0, 8), slice(0, 24, 8, 8), slice(0, 32, 16, 8), slice(0, 40, 24, 8)},
           {slice(0, 16, 0, 8), slice(0, 24, 8, 8), slice(0, 16, 16, 8)});
  streamed.input_batch_ends = {2, 4};
  streamed.output_batch_ends = {1, 3};
  const auto exchange = testing::one_page({prepared, streamed});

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

    const std::size_t before = allocations.load();
    bool ran = true;
    for (int i = 0; i < 3; ++i) ran = session->invoke_into(c.name, input, output).has_value() && ran;
    const std::size_t allocated = allocations.load() - before;
    EXPECT_TRUE(ran);
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(output, *returned);
  }
  EXPECT_TRUE(emulator.violations().empty());
}

}  // namespace
}  // namespace zor::driver
